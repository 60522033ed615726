# Runs `npm ci` in PAGE_DIR when node_modules is missing or older than
# package-lock.json (npm ci leaves node_modules/.package-lock.json behind).
# Usage: cmake -DNPM=... -DPAGE_DIR=... -P npm-ci.cmake
set(installed "${PAGE_DIR}/node_modules/.package-lock.json")
set(lock "${PAGE_DIR}/package-lock.json")
if(EXISTS "${installed}" AND NOT "${lock}" IS_NEWER_THAN "${installed}")
  return()
endif()
message(STATUS "kivo page: npm ci")
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund
  WORKING_DIRECTORY "${PAGE_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${PAGE_DIR}")
endif()
