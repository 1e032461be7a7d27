/*
 * Builds the fallback user name for when no source gives one.
 */
#include "config/defaults.hpp"

namespace pelter {

std::string default_user() { return std::string("postmaster@") + PELTER_MAIL_DOMAIN; }

}  // namespace pelter
