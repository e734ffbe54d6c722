# Runs at install time, so the files name the programs where they are really
# installed (also with --prefix and DESTDIR). Expects TARNVALE_INTEGRATION_SRC,
# TARNVALE_INTEGRATION_WORK and the GNU install directory variables.

function(tarnvale_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tarnvale_install_path(bindir "${TARNVALE_BINDIR}")
tarnvale_install_path(libexecdir "${TARNVALE_LIBEXECDIR}")
tarnvale_install_path(datadir "${TARNVALE_DATADIR}")

set(TARNVALE_SEND "${bindir}/tarnvale-send")
set(TARNVALE_NOTIFY "${libexecdir}/tarnvale-direct/tarnvale-send-notify")
set(TARNVALE_DATA "${datadir}/tarnvale-direct")
set(src "${TARNVALE_INTEGRATION_SRC}")
set(work "${TARNVALE_INTEGRATION_WORK}")
set(exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(REMOVE_RECURSE "${work}")

configure_file("${src}/tarnvale-send-notify.in" "${work}/libexec/tarnvale-send-notify" @ONLY)
file(INSTALL "${work}/libexec/tarnvale-send-notify"
     DESTINATION "${libexecdir}/tarnvale-direct" FILE_PERMISSIONS ${exec_perms})

configure_file("${src}/tarnvale-integrate.in" "${work}/bin/tarnvale-integrate" @ONLY)
file(INSTALL "${work}/bin/tarnvale-integrate" DESTINATION "${bindir}" FILE_PERMISSIONS ${exec_perms})

# Dolphin service menu (KIO 5.85 and later, and KIO 6).
configure_file("${src}/dolphin/tarnvale-direct.desktop.in"
               "${work}/servicemenus/tarnvale-direct.desktop" @ONLY)
file(INSTALL "${work}/servicemenus/tarnvale-direct.desktop" DESTINATION "${datadir}/kio/servicemenus")

# Thunar custom actions, merged into the user's actions by tarnvale-integrate.
configure_file("${src}/thunar/uca-tarnvale.xml.in" "${work}/thunar/uca-tarnvale.xml" @ONLY)
file(INSTALL "${work}/thunar/uca-tarnvale.xml" DESTINATION "${TARNVALE_DATA}/thunar")

# One Nautilus script and one "Open With" entry per action.
foreach(action mail storage storage-root)
  if(action STREQUAL "mail")
    set(TARNVALE_ACTION_NAME "Send via e-mail")
    set(TARNVALE_ACTION_COMMENT "Send the selected files and folders by e-mail with Tarnvale Direct")
    set(TARNVALE_ACTION_ICON "mail-send")
    set(entry "tarnvale-direct-send-via-email")
  elseif(action STREQUAL "storage")
    set(TARNVALE_ACTION_NAME "Copy to storage")
    set(TARNVALE_ACTION_COMMENT "Copy the selected files and folders to a storage folder with Tarnvale Direct")
    set(TARNVALE_ACTION_ICON "folder-cloud")
    set(entry "tarnvale-direct-copy-to-storage")
  else()
    set(TARNVALE_ACTION_NAME "Copy to storage root")
    set(TARNVALE_ACTION_COMMENT "Upload the selected files and folders into the root storage folder with Tarnvale Direct")
    set(TARNVALE_ACTION_ICON "folder-cloud")
    set(entry "tarnvale-direct-copy-to-storage-root")
  endif()
  set(TARNVALE_OPTION "--${action}")

  configure_file("${src}/nautilus/script.in" "${work}/nautilus/${TARNVALE_ACTION_NAME}" @ONLY)
  file(INSTALL "${work}/nautilus/${TARNVALE_ACTION_NAME}"
       DESTINATION "${TARNVALE_DATA}/nautilus-scripts" FILE_PERMISSIONS ${exec_perms})

  configure_file("${src}/applications/entry.desktop.in" "${work}/applications/${entry}.desktop" @ONLY)
  file(INSTALL "${work}/applications/${entry}.desktop" DESTINATION "${datadir}/applications")
endforeach()
