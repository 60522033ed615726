# Runs ESLint and Prettier's check over the page's files, both to the end,
# and fails when either finds something (`npx prettier --write .` mends the
# format). Usage: cmake -DNODE=... -DPAGE_DIR=... -P lint.cmake
set(failed "")
foreach(tool "eslint/bin/eslint.js;." "prettier/bin/prettier.cjs;--check;.")
  list(POP_FRONT tool script)
  execute_process(
    COMMAND "${NODE}" "${PAGE_DIR}/node_modules/${script}" ${tool}
    WORKING_DIRECTORY "${PAGE_DIR}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND failed ${script})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "page lint failed: ${failed}")
endif()
