# The CUDA build: compiler, target GPUs and the runtime the solver links.
# Included from the top-level CMakeLists.txt when QUILLOW_CUDA is ON.

# The usual toolkit location is searched too, so that a machine whose PATH
# lacks the toolkit still configures.
if(NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX})
  find_program(QUILLOW_NVCC nvcc HINTS /usr/local/cuda/bin)
  if(NOT QUILLOW_NVCC)
    message(FATAL_ERROR "QUILLOW_CUDA is ON but nvcc was not found. Install the CUDA toolkit, put its bin "
                        "directory on PATH or pass -DCMAKE_CUDA_COMPILER=/path/to/nvcc; or configure with "
                        "-DQUILLOW_CUDA=OFF for the CPU build.")
  endif()
  set(CMAKE_CUDA_COMPILER "${QUILLOW_NVCC}" CACHE FILEPATH "CUDA compiler")
endif()

# The compute capabilities the solver targets. A toolkit builds those it still
# supports (CUDA 13 starts at 7.5; older toolkits reach further down), and the
# newest one is also embedded as PTX so that later GPUs can run it through the
# driver's JIT compiler. An explicit -DCMAKE_CUDA_ARCHITECTURES wins.
set(QUILLOW_CUDA_CAPABILITIES 50 52 60 61 70 75 80 86 89 90)
if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
  set(compiler "${CMAKE_CUDA_COMPILER}")
  if(NOT compiler)
    set(compiler "$ENV{CUDACXX}")
  endif()
  execute_process(COMMAND "${compiler}" --list-gpu-arch
                  OUTPUT_VARIABLE listed_architectures
                  RESULT_VARIABLE list_status
                  ERROR_QUIET)
  set(architectures "")
  foreach(capability IN LISTS QUILLOW_CUDA_CAPABILITIES)
    # Toolkits too old to list their architectures support all of ours.
    if(NOT list_status EQUAL 0 OR listed_architectures MATCHES "compute_${capability}([^0-9]|$)")
      list(APPEND architectures ${capability}-real)
    endif()
  endforeach()
  if(NOT architectures)
    message(FATAL_ERROR "The CUDA compiler ${compiler} supports none of the compute capabilities "
                        "${QUILLOW_CUDA_CAPABILITIES}. Use a toolkit that does, or name the architectures "
                        "with -DCMAKE_CUDA_ARCHITECTURES.")
  endif()
  list(POP_BACK architectures newest)
  string(REPLACE "-real" "" newest "${newest}")
  list(APPEND architectures ${newest})
  set(CMAKE_CUDA_ARCHITECTURES "${architectures}" CACHE STRING "GPU architectures the kernels are built for")
endif()
message(STATUS "CUDA architectures: ${CMAKE_CUDA_ARCHITECTURES}")

set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
enable_language(CUDA)
# CMake before 3.26 does not know how nvcc spells C++20.
if(NOT CMAKE_CUDA20_STANDARD_COMPILE_OPTION)
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
endif()
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_EXTENSIONS OFF)
set(CMAKE_CUDA_FLAGS_RELEASE "-O3")
find_package(CUDAToolkit REQUIRED)

# The runtime every CUDA-side target uses, built for per-thread default
# streams: nvcc's option covers the kernels, the definition covers the host
# C++ that calls the runtime.
add_library(quillow_cuda_runtime INTERFACE)
target_compile_options(quillow_cuda_runtime INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:--default-stream=per-thread>)
target_compile_definitions(quillow_cuda_runtime INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:CUDA_API_PER_THREAD_DEFAULT_STREAM=1>)
target_link_libraries(quillow_cuda_runtime INTERFACE CUDA::cudart_static)

# PTX of a kernel source for every targeted architecture, built on request
# only (target ${target}); tools/check_cuda_arithmetic inspects it. The PTX
# comes from the same source with the same flags as the solver's kernels.
# Only numbered architectures get PTX; "native" or "all" name none.
function(quillow_add_kernel_ptx target source)
  add_custom_target(${target})
  set(capabilities "")
  foreach(architecture IN LISTS CMAKE_CUDA_ARCHITECTURES)
    if(architecture MATCHES "^([0-9]+)")
      list(APPEND capabilities ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES capabilities)
  foreach(capability IN LISTS capabilities)
    add_library(${target}_${capability} OBJECT EXCLUDE_FROM_ALL ${source})
    set_target_properties(${target}_${capability} PROPERTIES
      CUDA_PTX_COMPILATION ON
      CUDA_ARCHITECTURES ${capability}-virtual)
    target_link_libraries(${target}_${capability} PRIVATE quillow_fp_rules quillow_cuda_runtime)
    add_dependencies(${target} ${target}_${capability})
  endforeach()
endfunction()
