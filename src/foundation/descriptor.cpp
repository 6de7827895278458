/*
 * Closes the owned descriptor when the object is destroyed.
 */
#include "foundation/descriptor.h"

#include <unistd.h>

Descriptor::~Descriptor() {
  if (fd >= 0) close(fd);
}
