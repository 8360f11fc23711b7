# Links one loader image: cmake -DDIR= -DCXX= -DOBJCOPY= -DNM= -DREADELF= -DSCRIPT= -DOBJECTS= -DPLAN=
# -DKERNEL= -P this. DIR holds payload.gz and payload_layout.ld; writes loader.elf, loader.bin and
# layout.txt there. The loader is linked twice: loader_copy_offset depends on the linked sizes (where
# the payload ends, how far the loader spans) but changes none of them, so the first link measures
# them, PLAN chooses the offset, and the second link uses it.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
list(FILTER OBJECTS EXCLUDE REGEX "^$")
execute_process(
  COMMAND ${OBJCOPY} -I binary -O elf64-x86-64 -B i386:x86-64
          --rename-section .data=.payload,alloc,load,readonly,data,contents payload.gz payload.o
  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy of the payload failed")
endif()
macro(link_loader)
  execute_process(
    COMMAND ${CXX} -m64 -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-z,norelro
            -Wl,--build-id=none -Wl,--gc-sections -Wl,--no-undefined -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments
            -Wl,-L,${DIR} -Wl,-T,${SCRIPT} -o ${DIR}/loader.elf ${OBJECTS} ${DIR}/payload.o
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "link of the loader failed")
  endif()
endmacro()

macro(read_symbols)
  execute_process(COMMAND ${NM} ${DIR}/loader.elf OUTPUT_VARIABLE syms)
  string(REPLACE "\n" ";" lines "${syms}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9a-f]+) . ([A-Za-z_0-9]+)$")
      set(sym_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endmacro()

file(WRITE ${DIR}/copy_offset.ld "LOADER_COPY_OFFSET = 0x1000;\n")
link_loader()
read_symbols()
file(STRINGS ${DIR}/payload_layout.ld excess_line REGEX "^PAYLOAD_INPLACE_EXCESS = ")
string(REGEX MATCH "0x[0-9a-f]+" excess "${excess_line}")
set(first_span ${sym_loader_span_bytes})
execute_process(
  COMMAND ${PLAN} --kernel ${KERNEL}
          --copy-offset ${excess},0x${sym_payload_offset},0x${sym_payload_length},0x${sym_loader_span_bytes}
          --out-ld ${DIR}/copy_offset.ld
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "no loader_copy_offset for this kernel proper")
endif()
link_loader()
read_symbols()
if(NOT sym_loader_span_bytes STREQUAL first_span)
  message(FATAL_ERROR "the loader's span changed with loader_copy_offset")
endif()

# The loader runs wherever it is loaded and nothing relocates it: a run-time relocation would be a
# pointer left pointing at the link address.
execute_process(COMMAND ${READELF} -r -W ${DIR}/loader.elf OUTPUT_VARIABLE relocs)
if(relocs MATCHES "R_X86_64_")
  message(FATAL_ERROR "the loader needs run-time relocations:\n${relocs}")
endif()

set(text "")
foreach(key payload_offset payload_length payload_unpacked_bytes loader_image_bytes loader_copy_offset
            loader_span_bytes kernel_phys_base kernel_run_span loader_init_size handover_offset
            body_entry_offset loader_stack_top loader_bss_bytes loader_page_tables_offset)
  if(NOT DEFINED sym_${key})
    message(FATAL_ERROR "loader.elf lacks the layout symbol ${key}")
  endif()
  math(EXPR value "0x${sym_${key}}" OUTPUT_FORMAT HEXADECIMAL)
  set(name ${key})
  if(key STREQUAL "loader_init_size")
    set(name init_size)
  endif()
  string(APPEND text "${name}=${value}\n")
endforeach()
file(WRITE ${DIR}/layout.txt "${text}")

# The stored part: everything up to loader_image_bytes less the 4 bytes the image build appends.
math(EXPR stored "0x${sym_loader_image_bytes} - 4")
execute_process(COMMAND ${OBJCOPY} -O binary --only-section=.head --only-section=.payload
                        --only-section=.text --only-section=.rodata --only-section=.data --only-section=.rela.dyn
                        ${DIR}/loader.elf ${DIR}/loader.bin RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy of the loader failed")
endif()
file(SIZE ${DIR}/loader.bin size)
if(size GREATER stored)
  message(FATAL_ERROR "loader.bin is ${size} bytes, more than its stored size ${stored}")
endif()
execute_process(COMMAND truncate -s ${stored} ${DIR}/loader.bin RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "padding loader.bin failed")
endif()
