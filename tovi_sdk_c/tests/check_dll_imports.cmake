# Fails unless the DLL imports from Windows' own DLLs only: no MinGW runtime (libstdc++,
# libgcc, winpthread) and no third-party library is left to be found at load time.
#   cmake -DLIB=<tovi_sdk_c.dll> -DOBJDUMP=<objdump> -P check_dll_imports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIB}")
endif()
# The system's DLLs the SDK's platform layer and its libraries call (sockets, interfaces,
# serial ports, security and cryptography, files, shell folders, COM, the C runtime).
set(system
  kernel32 ntdll advapi32 user32 ws2_32 mswsock iphlpapi setupapi cfgmgr32 bcrypt crypt32
  secur32 shell32 shlwapi ole32 oleaut32 userenv rpcrt4 dbghelp normaliz msvcrt ucrtbase)
string(REPLACE "\n" ";" lines "${dump}")
set(imports "")
set(report "")
foreach(line IN LISTS lines)
  if(line MATCHES "DLL Name: ([^ ]+)")
    set(name "${CMAKE_MATCH_1}")
    string(TOLOWER "${name}" dll)
    list(APPEND imports "${dll}")
    string(REGEX REPLACE "\\.dll$" "" base "${dll}")
    if(NOT base IN_LIST system AND NOT base MATCHES "^api-ms-win-")
      string(APPEND report "imports ${name}\n")
    endif()
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${LIB}")
endif()
if(report)
  message(FATAL_ERROR "${LIB} needs DLLs that are not the system's:\n${report}")
endif()
list(JOIN imports " " text)
message(STATUS "imports only system DLLs: ${text}")
