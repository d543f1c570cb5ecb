# Fails unless the library's dynamic symbol table defines exactly the twelve
# (or, with -DEXPECTED="a;b", the listed)
# orb_iot_* functions of the C interface: no helper, no C++ symbol, no
# runtime symbol may leak, and none of the twelve may be missing.
#   cmake -DNM=<nm> -DLIBRARY=<liborb_iot.so> -P check_exports.cmake
if(DEFINED EXPECTED)
  set(expected ${EXPECTED})
else()
set(expected
  orb_iot_compression_ratio orb_iot_decode orb_iot_encode
  orb_iot_preset_accelerometer orb_iot_preset_current orb_iot_preset_flow
  orb_iot_preset_generic orb_iot_preset_gps_track orb_iot_preset_pressure
  orb_iot_preset_temperature orb_iot_preset_vibration orb_iot_preset_voltage)
endif()

if(NOT NM OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<library> -P check_exports.cmake")
endif()
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

set(found "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"; type A marks a symbol-version node
  # (a label, not an export), should the library ever version its symbols.
  if(line MATCHES "^[0-9a-fA-F]* *[B-Zab-z] ([^ @]+)")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(unexpected ${found})
list(REMOVE_ITEM unexpected ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${found})
if(unexpected OR missing)
  message(FATAL_ERROR "exports of ${LIBRARY} differ from the C interface\n"
                      "  unexpected: ${unexpected}\n  missing: ${missing}")
endif()
list(LENGTH found count)
message(STATUS "${count} exports, all of them orb_iot_* functions")
