// The simulated appliance's block devices and volumes: loop devices over
// image files, partitions at their extents, file systems, volume mounts
// and the volume table.
#pragma once

#include <string>

#include "manifest.h"

namespace kest::testbed {

// Makes the manifest's devices (nodes under root/dev) from images in work.
void BuildDevices(const Manifest &manifest, const std::string &work, const std::string &root);
// Mounts the manifest's volumes at root/volumeN and writes the volume table.
void BuildVolumes(const Manifest &manifest, const std::string &work, const std::string &root);
// What could not be made as asked ("kestboot1: ext2 for vfat"), one a line.
const std::string &Substitutions();
// Lets go of the loop devices: with autoclear they go with their last user.
void CloseLoops();

}  // namespace kest::testbed
