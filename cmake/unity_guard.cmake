# The host preset compiles each target's sources in batches (CMAKE_UNITY_BUILD),
# one compiler run per batch, which halves the time of a build from scratch.
# In a batch the files share one scope, so a name one file keeps to itself
# meets another file's. Where the two clash the compiler says so; where a file
# takes a whole namespace in (`using namespace NAME;` at namespace scope), a
# name of another file's anonymous namespace would silently win over the one
# it means. Such files compile alone: vane_unity_guard() finds them in every
# target below a folder.
function(vane_unity_guard folder)
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        get_target_property(source_dir ${target} SOURCE_DIR)
        foreach(source IN LISTS sources)
            if(NOT source MATCHES "\\.cpp$")
                continue()
            endif()
            if(NOT IS_ABSOLUTE "${source}")
                set(source "${source_dir}/${source}")
            endif()
            if(NOT EXISTS "${source}")
                continue() # generated
            endif()
            file(STRINGS "${source}" directives REGEX "^ *using namespace [a-z_:]+;")
            list(FILTER directives EXCLUDE REGEX "literals;")
            if(directives)
                set_source_files_properties("${source}" DIRECTORY "${folder}"
                                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
        endforeach()
    endforeach()
    get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    foreach(subfolder IN LISTS subfolders)
        vane_unity_guard("${subfolder}")
    endforeach()
endfunction()
