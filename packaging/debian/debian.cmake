# The Debian package: the program, its manual page and its completions, installed under /usr,
# depending on the Debian packages of the shared libraries it links (dpkg-shlibdeps finds them).
# `cpack --config <build>/CPackConfig.cmake -B dist` makes dist/frondelle_<version>-1_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME frondelle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run linters and formatters on the files staged in git")
set(FRONDELLE_DEB_MAINTAINER "frondelle developers <frondelle@invalid>" CACHE STRING
    "The Maintainer field of the Debian package")
set(FRONDELLE_DEB_REVISION 1 CACHE STRING "The Debian revision of the package's version")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${FRONDELLE_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FRONDELLE_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without git there is no commit to hook into, but the program itself needs only libgit2.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS git)
# The summary above is the first line of the Description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "frondelle runs commands such as linters and formatters on the files about to be committed,
usually from git's pre-commit hook, and stages what they change. Unstaged edits are kept safe
in git's stash while the commands run and put back afterwards; a failed or interrupted run
leaves the working tree as it was.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
