# Packs the dense kernels' weight matrices from the model data into the kernels' layouts at build
# time and adds the embedded result to zk_encoder; the library never packs at run time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_zk_quant_src ${CMAKE_SOURCE_DIR}/encoder/quantized)
set(_zk_quant_out ${CMAKE_BINARY_DIR}/generated/encoder/quantized)
set(_zk_quant_source ${_zk_quant_out}/dense_weights_packed.cpp)
set(_zk_quant_packed "")
foreach(_zk_j RANGE 0 52)
  list(APPEND _zk_quant_packed ${_zk_quant_out}/dense_weight_${_zk_j}.packed)
endforeach()
file(GLOB _zk_quant_weights CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/model/data/encoder_dense_weight_*.bin)

add_custom_command(
  OUTPUT ${_zk_quant_source} ${_zk_quant_packed}
  COMMAND Python3::Interpreter ${_zk_quant_src}/pack_dense_weights.py --out ${_zk_quant_out}
  DEPENDS ${_zk_quant_src}/pack_dense_weights.py ${CMAKE_SOURCE_DIR}/model/manifest.txt
          ${CMAKE_SOURCE_DIR}/model/generate_placeholder.py
          ${CMAKE_SOURCE_DIR}/encoder/layers/encoder_network.py ${_zk_quant_weights}
  COMMENT "Packing the dense kernels' weights"
  VERBATIM)

target_sources(zk_encoder PRIVATE ${_zk_quant_source})
# .incbin is invisible to the compiler's dependency scan.
set_source_files_properties(${_zk_quant_source} PROPERTIES OBJECT_DEPENDS "${_zk_quant_packed}")
