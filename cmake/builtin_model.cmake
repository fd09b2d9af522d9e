# The built-in model's four files are compiled into the module as byte arrays,
# so a store can embed text with no file of its own on disk.
set(KORVANEDB_MODEL_FILES model.safetensors tokenizer.json config.json modules.json)
string(REPLACE ";" "," _model_files_arg "${KORVANEDB_MODEL_FILES}")
set(_model_gen_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
set(_model_cc "${_model_gen_dir}/builtin_model_data.cc")
set(_model_inputs)
foreach(f ${KORVANEDB_MODEL_FILES})
  if(EXISTS "${KORVANEDB_MODEL_DIR}/${f}")
    list(APPEND _model_inputs "${KORVANEDB_MODEL_DIR}/${f}")
  endif()
endforeach()
add_custom_command(
  OUTPUT "${_model_cc}"
  COMMAND ${CMAKE_COMMAND} -DOUT=${_model_cc} -DMODEL_DIR=${KORVANEDB_MODEL_DIR}
          "-DFILES=${_model_files_arg}"
          -P "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
  VERBATIM
  DEPENDS ${_model_inputs} "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
  COMMENT "Embedding the built-in model files")
set(KORVANEDB_MODEL_SOURCE "${_model_cc}")
