# SPDX-License-Identifier: Apache-2.0
# norva_harden(TARGET): position-independent code, stack protector, fortified
# string and memory functions, read-only relocations bound at start-up, and
# control-flow protection where the compiler has it. A packager's own flags
# decide: each flag is added only where CPPFLAGS, CXXFLAGS and LDFLAGS say
# nothing about it.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
string(TOUPPER "${CMAKE_BUILD_TYPE}" norva_config)
set(norva_given_flags "${NORVA_CPPFLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${norva_config}}")

set(NORVA_HARDENING_COMPILE "")
set(NORVA_HARDENING_LINK "")
if(NORVA_HARDENING)
  if(NOT norva_given_flags MATCHES "-fstack-protector")
    list(APPEND NORVA_HARDENING_COMPILE -fstack-protector-strong)
  endif()
  # Fortify works only on optimised code (glibc warns otherwise), does not mix
  # with the sanitizers, and some compilers define it themselves.
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE\n#error given\n#endif\nint main() {}"
    NORVA_FORTIFY_NOT_PREDEFINED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT norva_given_flags MATCHES "_FORTIFY_SOURCE"
      AND norva_given_flags MATCHES "(^| )-O([1-3sgz]|fast)?( |$)"
      AND NORVA_FORTIFY_NOT_PREDEFINED AND NOT NORVA_SANITIZE)
    list(APPEND NORVA_HARDENING_COMPILE -D_FORTIFY_SOURCE=2)
  endif()
  check_cxx_compiler_flag(-fcf-protection NORVA_HAVE_CF_PROTECTION)
  if(NORVA_HAVE_CF_PROTECTION AND NOT norva_given_flags MATCHES "-fcf-protection")
    list(APPEND NORVA_HARDENING_COMPILE -fcf-protection)
  endif()
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" NORVA_HAVE_BIND_NOW)
  if(NORVA_HAVE_BIND_NOW AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-z,now|-z now")
    list(APPEND NORVA_HARDENING_LINK "LINKER:-z,relro,-z,now")
  endif()
endif()

# Builds in different folders give the same program: the source folder's
# path is written as "." in debug information and file names.
check_cxx_compiler_flag(-ffile-prefix-map=a=b NORVA_HAVE_FILE_PREFIX_MAP)
if(NORVA_HAVE_FILE_PREFIX_MAP AND NOT norva_given_flags MATCHES "-f(file|debug)-prefix-map=")
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
endif()

function(norva_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE ${NORVA_HARDENING_COMPILE})
  target_link_options(${target} PRIVATE ${NORVA_HARDENING_LINK})
endfunction()
