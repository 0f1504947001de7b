target_sources(kestrelon_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclientbase.h
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonsm.cpp ${CMAKE_CURRENT_LIST_DIR}/kestrelonsm.h
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclientsettings.cpp ${CMAKE_CURRENT_LIST_DIR}/kestrelonclientsettings.h
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient.h
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_analytics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_updates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_ui.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_audit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_audience.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kestrelonclient_mqtt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remote/clientui.cpp ${CMAKE_CURRENT_LIST_DIR}/remote/clientui.h
    ${CMAKE_CURRENT_LIST_DIR}/remote/clientconfiguration.cpp ${CMAKE_CURRENT_LIST_DIR}/remote/clientconfiguration.h
    ${CMAKE_CURRENT_LIST_DIR}/remote/clientregistration.cpp ${CMAKE_CURRENT_LIST_DIR}/remote/clientregistration.h
    ${CMAKE_CURRENT_LIST_DIR}/remote/clientpreview.cpp ${CMAKE_CURRENT_LIST_DIR}/remote/clientpreview.h
)
