# The brand font's two faces, from the pinned package tools/setup.d/rubik.sh installs: the views
# are drawn in them, the program carries them.
set(ORVANE_RUBIK_DIR ${CMAKE_SOURCE_DIR}/third_party/rubik/node_modules/@expo-google-fonts/rubik)
set(ORVANE_BRAND_FONTS
  ${ORVANE_RUBIK_DIR}/500Medium/Rubik_500Medium.ttf
  ${ORVANE_RUBIK_DIR}/600SemiBold/Rubik_600SemiBold.ttf)
set(ORVANE_HAVE_BRAND_FONTS ON)
foreach(face ${ORVANE_BRAND_FONTS})
  if(NOT EXISTS ${face})
    set(ORVANE_HAVE_BRAND_FONTS OFF)
  endif()
endforeach()
