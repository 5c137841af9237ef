# Installs the page's chart library as chart/package-lock.json pins it, into
# DIR, for embed.cmake to embed its dist files. npm takes it from its cache
# when it has it, else from the registry; when it can do neither the build
# stops here and says what it needs.
# Run as: cmake -DNPM=npm -DSRC=chart -DDIR=build/chart -DOUTPUTS=a,b -P npm_ci.cmake
string(REPLACE "," ";" OUTPUTS "${OUTPUTS}")
if(NOT NPM)
  message(FATAL_ERROR "npm not found: the web page's chart library comes from npm at build time "
                      "(scripts/setup.sh installs nodejs, which brings npm)")
endif()
file(MAKE_DIRECTORY ${DIR})
file(COPY_FILE ${SRC}/package.json ${DIR}/package.json ONLY_IF_DIFFERENT)
file(COPY_FILE ${SRC}/package-lock.json ${DIR}/package-lock.json ONLY_IF_DIFFERENT)
execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out
                TIMEOUT 300)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci could not install the web page's chart library pinned in ${SRC}/package-lock.json "
                      "(${result}). It needs the npm registry, or npm's cache holding that version (a build "
                      "that fetched it once fills the cache). npm said:\n${out}")
endif()
foreach(f ${OUTPUTS})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "npm ci ran, but ${f} is not there: does the pinned version still ship it?")
  endif()
  # The package's files keep their release's times; the build goes by this one.
  file(TOUCH_NOCREATE ${f})
endforeach()
