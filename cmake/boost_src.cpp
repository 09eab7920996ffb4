// The compiled parts of Boost.JSON and Boost.URL, built from their sources:
// Debian ships these libraries for the build machine only.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
