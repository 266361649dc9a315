# Python checks under CTest, all started the same way.
# The interpreter is Debian's, by path: the python3-* packages scripts/setup installs serve it (another
# python3 on PATH may lack them), and as a path, not a target, a cross build runs it on this machine.
set(ZELKOR_PYTHON /usr/bin/python3 CACHE FILEPATH "The interpreter of the Python checks")
# The import roots, set once here: the model's modules (formats, phonemes, the PyTorch networks), the
# network description, the training recipe and the evaluation.
set(ZELKOR_PYTHON_ROOTS ${CMAKE_SOURCE_DIR}/model ${CMAKE_SOURCE_DIR}/encoder/network ${CMAKE_SOURCE_DIR}/model/train
    ${CMAKE_SOURCE_DIR}/bench/eval)

# zelkor_python_check(<name> <script> [args...]): runs the script with those import roots. Exit code 77
# reports the check as skipped (a package it needs is missing); scripts/test refuses skips that are not
# on its short list.
function(zelkor_python_check name script)
  string(REPLACE ";" ":" roots "${ZELKOR_PYTHON_ROOTS}")
  add_test(NAME ${name} COMMAND ${ZELKOR_PYTHON} ${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77
                       ENVIRONMENT "PYTHONPATH=${roots};PYTHONDONTWRITEBYTECODE=1")
endfunction()
