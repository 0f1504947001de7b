target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/analyticslibrary.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticslibrary.h
    ${CMAKE_CURRENT_LIST_DIR}/analyticsparameters.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticsparameters.h
    ${CMAKE_CURRENT_LIST_DIR}/analyticsimpl.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticsimpl.h
    ${CMAKE_CURRENT_LIST_DIR}/analyticsdesktop.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticsdesktop.h)
