// Boost.URL compiled from its headers, for a standard library the packaged one was not built with.
#include <boost/url/src.hpp>
