target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/httpserver.cpp ${CMAKE_CURRENT_LIST_DIR}/httpserver.h
    ${CMAKE_CURRENT_LIST_DIR}/httpaccess.cpp ${CMAKE_CURRENT_LIST_DIR}/httpaccess.h
    ${CMAKE_CURRENT_LIST_DIR}/httpsession.cpp ${CMAKE_CURRENT_LIST_DIR}/httpsession.h
    ${CMAKE_CURRENT_LIST_DIR}/httprequest.cpp ${CMAKE_CURRENT_LIST_DIR}/httprequest.h
    ${CMAKE_CURRENT_LIST_DIR}/httpresponse.cpp ${CMAKE_CURRENT_LIST_DIR}/httpresponse.h
    ${CMAKE_CURRENT_LIST_DIR}/httpresponses.cpp ${CMAKE_CURRENT_LIST_DIR}/httpresponses.h
    ${CMAKE_CURRENT_LIST_DIR}/audienceresponses.cpp ${CMAKE_CURRENT_LIST_DIR}/audienceresponses.h
    ${CMAKE_CURRENT_LIST_DIR}/personsformat.cpp ${CMAKE_CURRENT_LIST_DIR}/personsformat.h
    ${CMAKE_CURRENT_LIST_DIR}/personevents.cpp ${CMAKE_CURRENT_LIST_DIR}/personevents.h
    ${CMAKE_CURRENT_LIST_DIR}/eventhub.cpp ${CMAKE_CURRENT_LIST_DIR}/eventhub.h
    ${CMAKE_CURRENT_LIST_DIR}/eventclients.cpp ${CMAKE_CURRENT_LIST_DIR}/eventclients.h
    ${CMAKE_CURRENT_LIST_DIR}/analyticsdataprovider.cpp ${CMAKE_CURRENT_LIST_DIR}/analyticsdataprovider.h
    ${CMAKE_CURRENT_LIST_DIR}/statusdataprovider.cpp ${CMAKE_CURRENT_LIST_DIR}/statusdataprovider.h)
# The audience page travels inside the program.
target_sources(kestrelon_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audience/audience.qrc)
