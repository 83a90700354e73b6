#!/bin/sh
# The resident FastCGI server started by spawn-fcgi, for a system without systemd: the socket
# belongs to the web server's user (www-data), whose workers connect to it; the relay runs as
# that user too.
set -e
install -d -m 0755 /run/tarnwick
spawn-fcgi -s /run/tarnwick/tarnwick.sock -U www-data -G www-data -M 0660 \
    -u www-data -g www-data -- /usr/lib/cgi-bin/tarnwick
