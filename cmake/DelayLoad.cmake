# System DLLs that the programs need only on some of their paths (printing,
# credentials, Direct3D and Direct2D, HTTP, the sign-in packages) are loaded at
# their first call rather than when a program starts. A start then skips them
# and everything they load in turn: a tenth of a second at each start under
# Wine, where the tests start hundreds of processes. A DLL that is missing
# makes its first call fail instead of the whole program's start.
#
# LLVM's linker builds the delay-load tables itself (--delayload), but only for
# the short import-library format, which LLVM's dlltool writes; the toolchain's
# own import libraries are in the long format. So the import library of each
# such DLL is made again with llvm-dlltool, naming the same functions. Without
# LLVM's linker or dlltool the DLLs are imported as usual.

find_program(KELVARON_NM ${KELVARON_CROSS}-nm)
find_program(KELVARON_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)

# Sets `out` to what to link for the named system libraries: delay-loaded
# import libraries and their linker options where that is possible, else the
# libraries themselves.
function(kelvaron_delay_load_libraries out)
  if(NOT KELVARON_LLD_PROGRAM OR NOT KELVARON_LLVM_DLLTOOL OR NOT KELVARON_NM)
    message(STATUS "delay-loaded DLLs: not available with this linker, imported at start")
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(made)
  set(folder ${CMAKE_BINARY_DIR}/delay-load)
  foreach(name IN LISTS ARGN)
    set(library ${folder}/lib${name}.a)
    set(dll_file ${folder}/${name}.dll-name)
    if(NOT EXISTS ${library} OR NOT EXISTS ${dll_file})
      unset(import)
      find_library(import NAMES ${name} NO_CACHE REQUIRED)
      execute_process(COMMAND ${KELVARON_NM} ${import} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
      # The DLL's name, as the import objects of the library spell it.
      execute_process(COMMAND ${KELVARON_CROSS}-dlltool -I ${import}
                      OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE dll_failed)
      if(failed OR dll_failed OR dll STREQUAL "")
        message(FATAL_ERROR "cannot read the import library ${import}")
      endif()
      string(REGEX MATCHALL " I __imp_[^\n]+" imports "${symbols}")
      list(TRANSFORM imports REPLACE "^ I __imp_" "")
      list(REMOVE_DUPLICATES imports)
      list(JOIN imports "\n" exports)
      file(WRITE ${folder}/${name}.def "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
      execute_process(COMMAND ${KELVARON_LLVM_DLLTOOL} -m i386:x86-64 -d ${folder}/${name}.def -l ${library}
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "llvm-dlltool could not make ${library}")
      endif()
      file(WRITE ${dll_file} "${dll}")
    endif()
    file(READ ${dll_file} dll)
    list(APPEND made ${library} -Wl,--delayload=${dll})
  endforeach()
  set(${out} ${made} delayimp PARENT_SCOPE)
endfunction()
