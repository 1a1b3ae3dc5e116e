# Installs the browser tests' locked npm packages when they are missing or
# older than the lock file. Run by CTest: cmake -DNPM=... -DDIR=... -P packages.cmake
set(installed "${DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
                  WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci in ${DIR}: ${status}")
  endif()
endif()
