# The configuration window of a registered device.
target_sources(kestrelon_gui PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/configurationform.cpp ${CMAKE_CURRENT_LIST_DIR}/configurationform.h
)
