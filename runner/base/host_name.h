// This computer's host name.
#pragma once

#include <string>

namespace zorvin {

// The host name as the system reports it; empty when unknown.
std::string localHostName();

}  // namespace zorvin
