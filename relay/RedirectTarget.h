#pragma once
// Resolution of a redirect location against the address that was requested, by the rules of
// RFC 3986 section 5: a location with a scheme of its own is taken as it stands; "//host/..."
// takes the current scheme; "/path" keeps scheme, host and port; a relative path is merged with
// the current directory; dot segments are removed.
#include <string>
#include <string_view>

std::string ResolveRedirect(std::string_view base, std::string_view location);
