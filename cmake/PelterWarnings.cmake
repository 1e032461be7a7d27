# The compiler warnings of this project, on one INTERFACE target that every
# target of the project links (pelter_link_warnings below does the linking, so
# that a target added later cannot be left out). PELTER_WARNINGS_AS_ERRORS
# turns them into errors; CI builds with it on.
option(PELTER_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(pelter_warnings INTERFACE)
# -Wshadow: a name that hides another (a member, a parameter, an outer
# local) is how a value meant for one of them ends up in the other.
target_compile_options(pelter_warnings INTERFACE -Wall -Wextra -Wshadow)
if(PELTER_WARNINGS_AS_ERRORS)
    target_compile_options(pelter_warnings INTERFACE -Werror)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/PelterTargets.cmake)

# Links pelter_warnings into every compiled target defined in DIR and the
# folders below it.
function(pelter_link_warnings dir)
    pelter_targets_below(${dir} targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            target_link_libraries(${target} PRIVATE pelter_warnings)
        endif()
    endforeach()
endfunction()
