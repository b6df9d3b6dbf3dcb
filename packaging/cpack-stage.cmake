# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the files are staged, for each generator: adds what a
# package carries beyond `make install`, puts the zsh completion where the
# distribution's zsh looks, and drops the ELF sections no package needs.
set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr)
set(source ${CPACK_NORVA_SOURCE_DIR}/packaging)

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# A plain copy: file(INSTALL) would put DESTDIR, which is the stage, in front.
function(add_file from to)
  get_filename_component(dir ${to} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${from} ${to})
  file(CHMOD ${to} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# The compiler's version strings (.comment) and the bare .note section, as
# Debian's own packaging tools strip them.
run(${CPACK_NORVA_OBJCOPY} --remove-section=.comment --remove-section=.note ${stage}/bin/norva)

if(CPACK_GENERATOR STREQUAL "DEB")
  set(doc ${stage}/share/doc/norva)
  add_file(${source}/copyright ${doc}/copyright)
  execute_process(COMMAND gzip -9nc ${source}/changelog OUTPUT_FILE ${CPACK_NORVA_BINARY_DIR}/changelog.gz
    COMMAND_ERROR_IS_FATAL ANY)
  add_file(${CPACK_NORVA_BINARY_DIR}/changelog.gz ${doc}/changelog.gz)
  add_file(${source}/lintian-overrides ${stage}/share/lintian/overrides/norva)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # Fedora's zsh reads site-functions; it has no vendor-completions.
  set(zsh ${stage}/share/zsh)
  if(EXISTS ${zsh}/vendor-completions/_norva)
    file(MAKE_DIRECTORY ${zsh}/site-functions)
    file(RENAME ${zsh}/vendor-completions/_norva ${zsh}/site-functions/_norva)
    file(REMOVE_RECURSE ${zsh}/vendor-completions)
  endif()
  add_file(${CPACK_NORVA_SOURCE_DIR}/LICENSE ${stage}/share/licenses/norva/LICENSE)
endif()
