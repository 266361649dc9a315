# Generates, at build time, everything the build derives from the network description
# (encoder_network.py): the graph text, the kernels' signature, registration and row tables,
# the kinds' instance lists and the encoder's input layout; and packs the model tensors that
# kernels read in blocked layouts. Adds the results to zk_encoder.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ZELKOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_zk_net_src ${CMAKE_SOURCE_DIR}/encoder/network)
set(_zk_net_out ${ZELKOR_GENERATED_DIR}/encoder/network)
set(_zk_net_scripts ${_zk_net_src}/encoder_network.py ${_zk_net_src}/kernel_kinds.py
    ${CMAKE_SOURCE_DIR}/model/generate_placeholder.py)
# The kinds, each with its instance list, as kernel_kinds.py declares them.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -B -c "import kernel_kinds; print(';'.join(k.name for k in kernel_kinds.KINDS))"
  WORKING_DIRECTORY ${_zk_net_src} OUTPUT_VARIABLE _zk_net_kinds OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zk_net_src}/kernel_kinds.py)
set(_zk_net_headers ${_zk_net_out}/kernel_ids.h ${_zk_net_out}/kernel_signature_table.h
    ${_zk_net_out}/kernel_rows.h ${_zk_net_out}/encoder_io_layout.h)
foreach(_zk_kind IN LISTS _zk_net_kinds)
  list(APPEND _zk_net_headers ${_zk_net_out}/${_zk_kind}_instances.inc)
endforeach()
set(_zk_net_sources ${_zk_net_out}/encoder_graph_json.cpp ${_zk_net_out}/kernel_entry_table.cpp)

add_custom_command(
  OUTPUT ${_zk_net_sources} ${_zk_net_headers} ${_zk_net_out}/encoder_graph.json
  COMMAND Python3::Interpreter ${_zk_net_src}/generate_encoder_sources.py --out ${_zk_net_out}
  DEPENDS ${_zk_net_src}/generate_encoder_sources.py ${_zk_net_scripts} ${CMAKE_SOURCE_DIR}/model/manifest.txt
  COMMENT "Generating the encoder graph text, kernel tables and instance lists"
  VERBATIM)
# Modules that read the generated headers (the input layout, the rows) wait for them.
add_custom_target(zk_network_headers DEPENDS ${_zk_net_headers})

set(_zk_packed_source ${_zk_net_out}/packed/kernel_constants_packed.cpp)
file(GLOB _zk_model_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/model/data/*.bin)
add_custom_command(
  OUTPUT ${_zk_packed_source}
  COMMAND Python3::Interpreter ${_zk_net_src}/pack_kernel_constants.py --out ${_zk_net_out}/packed
  DEPENDS ${_zk_net_src}/pack_kernel_constants.py ${_zk_net_scripts} ${CMAKE_SOURCE_DIR}/model/manifest.txt
          ${_zk_model_files}
  COMMENT "Packing the model tensors kernels read in blocked layouts"
  VERBATIM)

target_sources(zk_encoder PRIVATE ${_zk_net_sources} ${_zk_net_headers} ${_zk_packed_source})
target_include_directories(zk_encoder PUBLIC ${ZELKOR_GENERATED_DIR})
