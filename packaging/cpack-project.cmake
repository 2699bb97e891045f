# Read by CPack as it packages a cross build: dpkg-shlibdeps takes the
# architecture whose libraries and symbol files it reads from DEB_HOST_ARCH,
# and would otherwise take this machine's.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
