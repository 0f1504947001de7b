target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclientbase.h
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonsm.cpp ${CMAKE_CURRENT_LIST_DIR}/kestrelonsm.h
)
