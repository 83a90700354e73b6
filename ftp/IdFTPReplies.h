#pragma once
// The FTP replies that carry data, taken apart without a connection: the address of a PASV reply
// and the port of an EPSV reply. The client calls them on the reply it read; a fuzz target calls
// them on bytes.
#include <cstdint>
#include <string>

struct TIdPassiveAddress {
  std::string Host;  // dotted: never a name to look up
  int32_t Port = 0;
};

// The address and port of a PASV reply (trimmed), "h1,h2,h3,h4,p1,p2" inside parentheses or after
// the last blank. Every field must be a decimal byte: anything else raises EConvertError.
TIdPassiveAddress ParsePassiveReply(std::string reply);

// The port of an EPSV reply (trimmed), "(|||port|)" with any one delimiter from "!" to "~"; the
// network and address fields must be empty. Anything else raises EConvertError.
int32_t ParseExtendedPassiveReply(const std::string& reply);
