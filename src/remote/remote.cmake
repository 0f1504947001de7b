# Each interface is compiled twice from the same definition, so source and replica signatures agree.
set(kestrelon_remote_interfaces clientui clientconfigurationform clientregistrationform clientpreview)
set(kestrelon_remote_sources "")
set(kestrelon_remote_replicas "")
foreach(interface ${kestrelon_remote_interfaces})
    qt5_generate_repc(kestrelon_remote_sources ${CMAKE_CURRENT_LIST_DIR}/${interface}.rep SOURCE)
    qt5_generate_repc(kestrelon_remote_replicas ${CMAKE_CURRENT_LIST_DIR}/${interface}.rep REPLICA)
endforeach()

# The source classes that implement them live in core/remote/.
target_sources(kestrelon_core PRIVATE ${kestrelon_remote_sources})
target_sources(kestrelon_gui PRIVATE ${kestrelon_remote_replicas})
# The generated rep_<interface>_source.h and rep_<interface>_replica.h.
target_include_directories(kestrelon_core PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
target_include_directories(kestrelon_gui PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
