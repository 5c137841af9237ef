// The test programs that link Qt reuse this one. It holds no Qt header (the
// Qt programs link different Qt modules, whose defines would each make it
// stale); it is the same header made under Qt's flags (-fPIC), since a header
// made under one code model is not used under another.
#pragma once

#include "tests/test_pch.h"
