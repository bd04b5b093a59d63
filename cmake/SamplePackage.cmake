# The bundled sample package: a firmware-like payload generated at build time
# and packed by our own `talvox package pack`. No binary blob lives in the repo.
set(SAMPLE_BIN ${CMAKE_BINARY_DIR}/sample/sample_firmware.bin)
set(SAMPLE_EKF ${CMAKE_BINARY_DIR}/sample/sample.ekf)
add_custom_command(OUTPUT ${SAMPLE_BIN} ${SAMPLE_EKF}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sample
  COMMAND talvox_make_sample ${SAMPLE_BIN}
  COMMAND talvox package pack --core ${SAMPLE_BIN} -o ${SAMPLE_EKF}
  DEPENDS talvox talvox_make_sample
  COMMENT "Packing the sample package")
add_custom_target(sample_package ALL DEPENDS ${SAMPLE_EKF})
