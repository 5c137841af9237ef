// Owns the test programs' precompiled header (see tests/CMakeLists.txt); the
// build compiles it once and every test program reuses it.
int main() { return 0; }
