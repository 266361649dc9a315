# Generates the encoder's graph text and the kernels' signature and registration tables from the
# network description, at build time, and adds them to zk_encoder.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ZELKOR_ENCODER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_zk_layers_src ${CMAKE_SOURCE_DIR}/encoder/layers)
set(_zk_layers_out ${ZELKOR_ENCODER_GENERATED_DIR}/encoder/layers)
set(_zk_layers_sources
    ${_zk_layers_out}/encoder_graph_json.cpp
    ${_zk_layers_out}/kernel_signature_table.cpp
    ${_zk_layers_out}/kernel_entry_table.cpp)

add_custom_command(
  OUTPUT ${_zk_layers_sources} ${_zk_layers_out}/kernel_ids.h ${_zk_layers_out}/encoder_graph.json
  COMMAND Python3::Interpreter ${_zk_layers_src}/generate_encoder_sources.py --out ${_zk_layers_out}
  DEPENDS ${_zk_layers_src}/generate_encoder_sources.py ${_zk_layers_src}/encoder_network.py
  COMMENT "Generating the encoder graph text and kernel tables"
  VERBATIM)

target_sources(zk_encoder PRIVATE ${_zk_layers_sources} ${_zk_layers_out}/kernel_ids.h)
target_include_directories(zk_encoder PUBLIC ${ZELKOR_ENCODER_GENERATED_DIR})
