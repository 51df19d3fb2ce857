// Asio, its TLS layer and Beast, compiled once here for every program and library of the tree. Everything that
// includes them builds with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the target
// kl_net_config in src/CMakeLists.txt), so that each file instantiates only the templates it uses.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
