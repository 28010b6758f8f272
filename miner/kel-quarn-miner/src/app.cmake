# The kel-quarn-miner program: command line and start-up over the engine, the
# Stratum client and the GPU device platform. Included from the miner's
# CMakeLists after the libraries under src/.
set(KEL_MINER_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(kel_engine_gpu STATIC ${KEL_MINER_ROOT}/src/engine/gpu_device_miner.cpp)
target_include_directories(kel_engine_gpu PUBLIC ${KEL_MINER_ROOT}/include)
target_link_libraries(kel_engine_gpu PUBLIC kel_engine PRIVATE zk_pow_pipeline zk_pow_gpu)

add_library(kel_cli STATIC
  ${KEL_MINER_ROOT}/src/cli/args.cpp
  ${KEL_MINER_ROOT}/src/cli/config_file.cpp
  ${KEL_MINER_ROOT}/src/cli/benchmark.cpp
  ${KEL_MINER_ROOT}/src/cli/startup.cpp)
target_include_directories(kel_cli PUBLIC ${KEL_MINER_ROOT}/include)
target_link_libraries(kel_cli PUBLIC kel_config kel_engine kel_engine_gpu kel_monitor kel_pool_stratum zk_pow_gpu CLI11::CLI11)

add_executable(kel-quarn-miner ${KEL_MINER_ROOT}/src/main.cpp)
target_link_libraries(kel-quarn-miner PRIVATE kel_cli)


kel_add_test(kel_cli_test
  SOURCES ${KEL_MINER_ROOT}/tests/cli/command_line_test.cpp
  LIBS ${CMAKE_DL_LIBS})
if(TARGET kel_cli_test)
  add_dependencies(kel_cli_test kel-quarn-miner)
  target_compile_definitions(kel_cli_test PRIVATE KEL_MINER_BINARY="$<TARGET_FILE:kel-quarn-miner>")
  # The cuda backend's start-up runs over a stand-in driver library.
  if(TARGET zk_pow_fake_libcuda)
    add_dependencies(kel_cli_test zk_pow_fake_libcuda)
    target_compile_definitions(kel_cli_test PRIVATE KEL_FAKE_DRIVER_DIR="$<TARGET_FILE_DIR:zk_pow_fake_libcuda>")
  endif()
endif()

kel_add_test(kel_cli_config_test
  SOURCES ${KEL_MINER_ROOT}/tests/cli/config_file_test.cpp
  LIBS kel_cli)

# Unattended operation end to end (label e2e): failover pools from a
# configuration file, a pinned certificate, the watchdog, benchmark mode.
set(KEL_POOL_E2E ${KEL_MINER_ROOT}/../../tools/kel-quarn-pool/e2e)
kel_add_test(kel_unattended_e2e_test
  SOURCES ${KEL_POOL_E2E}/process.cpp ${KEL_MINER_ROOT}/e2e/unattended_test.cpp
  LIBS nlohmann_json::nlohmann_json
  TIMEOUT 240
  LABELS e2e)
if(TARGET kel_unattended_e2e_test)
  target_include_directories(kel_unattended_e2e_test PRIVATE ${KEL_POOL_E2E})
  add_dependencies(kel_unattended_e2e_test kel-quarn-pool kel-quarn-miner)
  target_compile_definitions(kel_unattended_e2e_test PRIVATE
    KEL_QUARN_POOL_BINARY="$<TARGET_FILE:kel-quarn-pool>"
    KEL_QUARN_MINER_BINARY="$<TARGET_FILE:kel-quarn-miner>"
    KEL_NVML_STANDIN="$<TARGET_FILE:kel_nvml_standin>")
  add_dependencies(kel_unattended_e2e_test kel_nvml_standin)
endif()
