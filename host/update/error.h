// The update facility's failures. what() is the text that update_check and
// update_install answer to the page.
#pragma once

#include <stdexcept>

namespace orvanel::update {

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace orvanel::update
