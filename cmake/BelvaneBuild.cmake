# Warnings, sanitizers and the export of the BV functions for our own targets.

set(BV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wformat=2
    -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # BV.h gives C linkage to functions with C++ types on purpose.
  list(APPEND BV_WARNINGS -Wno-return-type-c-linkage)
endif()
if(BV_WERROR)
  list(APPEND BV_WARNINGS -Werror)
endif()

if(BV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(BV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(BV_FUZZ)
  # Everything instrumented for coverage so libFuzzer sees into the libraries too.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT BV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BV_SANITIZE must be empty, 'address' or 'thread'")
else()
  # The hardening Debian builds its packages with: the filter and the relay
  # read what others send, the relay as root. (The sanitizers bring their own
  # checks and clash with the fortified libc calls.)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  # glibc fortifies only optimised code and warns otherwise.
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # Branch protection as Debian 13 builds with it: control-flow marking on
  # x86, pointer authentication and branch targets on arm64.
  include(CheckCXXCompilerFlag)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    check_cxx_compiler_flag(-fcf-protection BV_HAS_CF_PROTECTION)
    if(BV_HAS_CF_PROTECTION)
      add_compile_options(-fcf-protection)
    endif()
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    check_cxx_compiler_flag(-mbranch-protection=standard BV_HAS_BRANCH_PROTECTION)
    if(BV_HAS_BRANCH_PROTECTION)
      add_compile_options(-mbranch-protection=standard)
    endif()
  endif()
endif()

function(bv_warnings target)
  target_compile_options(${target} PRIVATE ${BV_WARNINGS})
endfunction()

# A program started once per job or document: with the C++ runtime linked in
# (only what it uses) and the libraries it does not call left out, each start
# spares loading and relocating libstdc++ and libgcc_s. Sanitizer and fuzzer
# runtimes want the shared C++ runtime.
function(bv_job_program target)
  if(BV_SANITIZE STREQUAL "" AND NOT BV_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  endif()
endfunction()

# An executable that carries the whole BV library and exports its functions
# under their plain names (and nothing else). --undefined pulls every member
# in even when the program itself calls only some of them.
set(BV_EXPORTED_FUNCTIONS BVQueue BVSocketPath BVGeneration BVRead BVWrite BVTimeout BVListen
    BVPeer BVOpenState BVLoadState BVSaveState BVJobUUID BVPrintingJobUUID BVPrintingJob BVCancelJob)
function(bv_export_library target)
  target_link_libraries(${target} PRIVATE bv)
  foreach(fn IN LISTS BV_EXPORTED_FUNCTIONS)
    target_link_options(${target} PRIVATE "-Wl,--undefined=${fn}")
  endforeach()
  target_link_options(${target} PRIVATE
    "-Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/shared/exports.list")
endfunction()

# bv_gzip(FILE OUT_VAR): FILE compressed as Debian wants it (-9n, so without
# name or time stamp) into the build tree; OUT_VAR names it. Made when
# configuring (again when FILE changes), so that installing needs no build
# step: partial builds (the TSan one) install too.
function(bv_gzip file out_var)
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.gz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/gz)
  execute_process(COMMAND gzip -9nc ${file} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file}: ${rc}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
