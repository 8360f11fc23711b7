# Build flavours of the boot image's logic.
#
#   host     ordinary hosted build, BOOT_HOSTED=1: hardware goes through the simulation in boot/sim.
#   loader64 64-bit position-independent code for the loader and the UEFI stub: no red zone, general
#            registers only (the loader may run with CR4.OSFXSR clear), no stack protector.
#   setup16  16-bit real-mode code for setup (i386 instruction set, no SSE).
#   setup_host  setup's rules built for the host (tests): the shared routines as setup builds them,
#            in a namespace of their own so that a test can link them beside the host flavour.
#
# Freestanding flavours see only the compiler's own headers (stddef.h, stdint.h, stdarg.h, ...).

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE BOOT_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# The base of every freestanding compile (the boot flavours, the test loader, the sample kernel and the
# module files): only the compiler's own headers, no exceptions, RTTI or thread-safe statics, no stack
# protector or unwind tables, no indirect-branch tracking, general registers only. Each user adds its
# code model and its own choices (freestanding_program below).
set(FREESTANDING_BASE_FLAGS
  -ffreestanding -nostdinc -isystem ${BOOT_COMPILER_INCLUDE}
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none
  -mgeneral-regs-only -Wall -Wextra)

# What the image's own code adds: its routines are the ones that run (no builtins, no loops turned
# into library calls), one section per function and object for the link checks and --gc-sections.
set(BOOT_FREESTANDING_FLAGS
  -fno-builtin -fno-common -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections)

set(BOOT_LOADER64_FLAGS ${BOOT_FREESTANDING_FLAGS}
  -m64 -O2 -fpie -fvisibility=hidden -mno-red-zone -mno-sse -mno-mmx -mno-80387)

set(BOOT_SETUP16_FLAGS ${BOOT_FREESTANDING_FLAGS}
  -m16 -march=i386 -Os -fno-pic -mregparm=3 -mpreferred-stack-boundary=2
  -mno-sse -mno-mmx -mno-80387)

set(BOOT_FLAVOUR_DEFINES_host BOOT_HOSTED=1)
set(BOOT_FLAVOUR_DEFINES_loader64 BOOT_HOSTED=0 BOOT_LOADER64=1)
set(BOOT_FLAVOUR_DEFINES_setup16 BOOT_HOSTED=0 BOOT_SETUP16=1 BOOT_SETUP_RULES=1)
set(BOOT_FLAVOUR_DEFINES_setup_host BOOT_HOSTED=1 BOOT_SETUP_RULES=1)

set(BOOT_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/boot/include ${CMAKE_SOURCE_DIR}/boot/lib/include)

# Host code under test is built without builtins, so that the routines the image carries are the
# ones that run (a compiler would otherwise turn our memcpy loop into a call of the C library's).
set(BOOT_HOST_FLAGS -fno-builtin -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND BOOT_HOST_FLAGS -fno-tree-loop-distribute-patterns)
endif()
if(BOOT_SANITIZE)
  set(BOOT_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${BOOT_SANITIZE_FLAGS})
  add_link_options(${BOOT_SANITIZE_FLAGS})
endif()

# freestanding_program(OBJECTS <object library> SOURCES <sources...> [FLAGS <flags...>]
#                      [INCLUDES <dirs...>] [DEFINES <definitions...>]
#                      [PROGRAM <target> OUTPUT <file> LINK <linker arguments...> [LINK_DEPENDS <files...>]])
#   Freestanding code: SOURCES compiled with FREESTANDING_BASE_FLAGS and then FLAGS (so FLAGS may
#   refine the base) into the object library. With PROGRAM, the objects are also linked by the linker
#   (${CMAKE_LINKER} LINK -o OUTPUT objects) into OUTPUT, the target PROGRAM building it with `all`.
#   Without it the caller links the objects its own way ($<TARGET_OBJECTS:...>).
function(freestanding_program)
  cmake_parse_arguments(ARG "" "OBJECTS;PROGRAM;OUTPUT" "SOURCES;FLAGS;INCLUDES;DEFINES;LINK;LINK_DEPENDS" ${ARGN})
  add_library(${ARG_OBJECTS} OBJECT ${ARG_SOURCES})
  target_compile_options(${ARG_OBJECTS} PRIVATE ${FREESTANDING_BASE_FLAGS} ${ARG_FLAGS})
  if(ARG_INCLUDES)
    target_include_directories(${ARG_OBJECTS} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${ARG_OBJECTS} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_PROGRAM)
    get_filename_component(out_dir ${ARG_OUTPUT} DIRECTORY)
    add_custom_command(OUTPUT ${ARG_OUTPUT}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${CMAKE_LINKER} ${ARG_LINK} -o ${ARG_OUTPUT} $<TARGET_OBJECTS:${ARG_OBJECTS}>
      DEPENDS ${ARG_OBJECTS} $<TARGET_OBJECTS:${ARG_OBJECTS}> ${ARG_LINK_DEPENDS}
      COMMAND_EXPAND_LISTS VERBATIM
      COMMENT "Linking ${ARG_PROGRAM}")
    add_custom_target(${ARG_PROGRAM} ALL DEPENDS ${ARG_OUTPUT})
  endif()
endfunction()

# boot_library(NAME FLAVOURS host loader64 setup16 setup_host SOURCES ... [SOURCES_<flavour> ...]
#              [LINK ...])
# makes NAME_<flavour> for each flavour: a static library for host and setup_host, an object library
# otherwise. SOURCES_<flavour> are added to that flavour alone (its seams' assembly, for instance).
function(boot_library name)
  cmake_parse_arguments(ARG "" "" "FLAVOURS;SOURCES;LINK;SOURCES_host;SOURCES_setup_host;SOURCES_loader64;SOURCES_setup16" ${ARGN})
  foreach(flavour IN LISTS ARG_FLAVOURS)
    set(t ${name}_${flavour})
    if(flavour STREQUAL "host" OR flavour STREQUAL "setup_host")
      add_library(${t} STATIC ${ARG_SOURCES} ${ARG_SOURCES_${flavour}})
      target_compile_options(${t} PRIVATE ${BOOT_HOST_FLAGS})
      # The host side of the seams is linked in, but the simulation's headers stay out of the library's
      # compile: only tests include sim/ headers (host_test, fuzz_target and benchmark_target add them).
      target_link_libraries(${t} INTERFACE $<LINK_ONLY:boot_sim>)
      if(flavour STREQUAL "setup_host")
        target_compile_options(${t} PRIVATE -Wno-pedantic)
        target_link_libraries(${t} INTERFACE $<LINK_ONLY:boot_sim_setup_rules>)
      endif()
    else()
      if(NOT BOOT_FREESTANDING)
        continue()
      endif()
      if(flavour STREQUAL "loader64")
        freestanding_program(OBJECTS ${t} SOURCES ${ARG_SOURCES} ${ARG_SOURCES_${flavour}} FLAGS ${BOOT_LOADER64_FLAGS})
      elseif(flavour STREQUAL "setup16")
        freestanding_program(OBJECTS ${t} SOURCES ${ARG_SOURCES} ${ARG_SOURCES_${flavour}}
          FLAGS $<$<COMPILE_LANGUAGE:CXX>:${BOOT_SETUP16_FLAGS}> $<$<COMPILE_LANGUAGE:ASM>:-m16>)
      else()
        message(FATAL_ERROR "unknown boot flavour ${flavour}")
      endif()
    endif()
    target_compile_definitions(${t} PUBLIC ${BOOT_FLAVOUR_DEFINES_${flavour}})
    target_include_directories(${t} PUBLIC ${BOOT_INCLUDE_DIRS})
    foreach(dep IN LISTS ARG_LINK)
      target_link_libraries(${t} PUBLIC ${dep}_${flavour})
    endforeach()
  endforeach()
endfunction()

# boot_link_check(NAME FLAVOUR OBJECT_LIBS ... [SSE_ALLOWED functions ...]): links the objects into a
# throw-away executable with no C library and no undefined symbol allowed, then checks the code for
# SSE registers (outside the functions named after SSE_ALLOWED).
function(boot_link_check name flavour)
  if(NOT BOOT_FREESTANDING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SSE_ALLOWED" ${ARGN})
  set(objs "")
  foreach(lib IN LISTS ARG_UNPARSED_ARGUMENTS)
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  if(flavour STREQUAL "loader64")
    set(ldflags -m64 -nostdlib -static-pie -Wl,--no-undefined -Wl,-e,0 -Wl,--build-id=none)
  else()
    set(ldflags -m16 -nostdlib -static -Wl,-m,elf_i386 -Wl,-Ttext-segment=0 -Wl,-z,noseparate-code -Wl,--no-undefined -Wl,-e,0 -Wl,--build-id=none)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_CXX_COMPILER} ${ldflags} -o ${out} ${objs}
    DEPENDS ${ARG_UNPARSED_ARGUMENTS} ${objs} COMMAND_EXPAND_LISTS
    COMMENT "Link check ${name} (${flavour})")
  add_custom_target(${name} ALL DEPENDS ${out})
  add_test(NAME ${name}.no_sse
           COMMAND ${CMAKE_SOURCE_DIR}/tools/check-no-sse.sh ${out} ${ARG_SSE_ALLOWED})
endfunction()

# boot_asm_constants(NAME SOURCE <program.cpp> HEADER <path/name.h>)
#   Assembly sees the records' offsets, sizes and flag bits from the records themselves: SOURCE is a
#   small host program (tools/asm_constants/asm_constants.h) that prints them as #define lines; it is
#   built and run before anything that needs HEADER. Targets that link the INTERFACE target NAME
#   `#include "HEADER"`; custom commands use ${NAME}_HEADER (for DEPENDS) and ${NAME}_INCLUDE_DIR
#   (for -I), set in the caller. Other folders read the same from the target, whichever folder CMake
#   reads first: $<TARGET_PROPERTY:NAME,ASM_CONSTANTS_HEADER> and NAME's INTERFACE_INCLUDE_DIRECTORIES.
function(boot_asm_constants name)
  cmake_parse_arguments(ARG "" "SOURCE;HEADER" "" ${ARGN})
  get_filename_component(src ${ARG_SOURCE} ABSOLUTE)
  file(RELATIVE_PATH src_rel ${CMAKE_SOURCE_DIR} ${src})
  set(dir ${CMAKE_BINARY_DIR}/asm_constants/${name})
  set(out ${dir}/${ARG_HEADER})
  get_filename_component(out_dir ${out} DIRECTORY)
  add_executable(${name}_writer ${src})
  # A plain host program in every flavour of the build (no sanitizer or fuzzer instrumentation).
  set_property(TARGET ${name}_writer PROPERTY COMPILE_OPTIONS -Wall -Wextra)
  set_property(TARGET ${name}_writer PROPERTY LINK_OPTIONS "")
  target_include_directories(${name}_writer PRIVATE ${BOOT_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/tools/asm_constants)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${name}_writer ${out} ${src_rel}
    DEPENDS ${name}_writer
    COMMENT "Assembly constants ${ARG_HEADER}")
  add_custom_target(${name}_header DEPENDS ${out})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${dir})
  add_dependencies(${name} ${name}_header)
  set_target_properties(${name} PROPERTIES ASM_CONSTANTS_HEADER ${out})
  set(${name}_HEADER ${out} PARENT_SCOPE)
  set(${name}_INCLUDE_DIR ${dir} PARENT_SCOPE)
endfunction()
