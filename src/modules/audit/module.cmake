target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/audittrail.cpp ${CMAKE_CURRENT_LIST_DIR}/audittrail.h
    ${CMAKE_CURRENT_LIST_DIR}/answeraudit.cpp ${CMAKE_CURRENT_LIST_DIR}/answeraudit.h)
