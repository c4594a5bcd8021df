# Installs the build into a staging folder (DESTDIR) and checks that the
# absolute paths the programs use at run time are there afterwards: the
# service switch's two scripts (executable), the unit beside the install
# script, the service program the unit starts, and the sysusers.d entry that
# makes the administrators' group "hyfs".
#
#   cmake -DBUILD_DIR=... -DSTAGE=... -DINSTALL_SCRIPT=... -DUNINSTALL_SCRIPT=...
#         -DDAEMON=... -DSYSUSERS=... -P InstallLayoutCheck.cmake
foreach(var BUILD_DIR STAGE INSTALL_SCRIPT UNINSTALL_SCRIPT DAEMON SYSUSERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install "${BUILD_DIR}"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(missing "")
foreach(script "${INSTALL_SCRIPT}" "${UNINSTALL_SCRIPT}")
  if(NOT EXISTS "${STAGE}${script}")
    list(APPEND missing "${script}")
    continue()
  endif()
  file(STRINGS "${STAGE}${script}" first_line LIMIT_COUNT 1)
  execute_process(COMMAND test -x "${STAGE}${script}" RESULT_VARIABLE not_executable)
  if(NOT first_line MATCHES "^#!/" OR NOT not_executable EQUAL 0)
    list(APPEND missing "${script} (not an executable script)")
  endif()
endforeach()
get_filename_component(script_dir "${INSTALL_SCRIPT}" DIRECTORY)
foreach(path "${script_dir}/hyfs.service" "${DAEMON}")
  if(NOT EXISTS "${STAGE}${path}")
    list(APPEND missing "${path}")
  endif()
endforeach()
if(EXISTS "${STAGE}${script_dir}/hyfs.service")
  file(STRINGS "${STAGE}${script_dir}/hyfs.service" exec_start REGEX "^ExecStart=")
  if(NOT exec_start STREQUAL "ExecStart=${DAEMON}")
    list(APPEND missing "the unit starts \"${exec_start}\", not ${DAEMON}")
  endif()
endif()

if(NOT EXISTS "${STAGE}${SYSUSERS}")
  list(APPEND missing "${SYSUSERS}")
else()
  # One system group, no user: "g hyfs -" and an optional "-" description.
  file(STRINGS "${STAGE}${SYSUSERS}" entries REGEX "^[^#]")
  if(NOT entries MATCHES "^g[ \t]+hyfs[ \t]+-([ \t]+-)?[ \t]*$")
    list(APPEND missing "${SYSUSERS} does not make the system group hyfs: \"${entries}\"")
  endif()
endif()

file(REMOVE_RECURSE "${STAGE}")
if(missing)
  message(FATAL_ERROR "not installed where the programs look: ${missing}")
endif()
