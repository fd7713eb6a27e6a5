#!/bin/sh
# check_exports.sh EXECUTABLE... : each exports every BV function under its plain name.
status=0
for exe in "$@"; do
  for fn in BVQueue BVSocketPath BVGeneration BVRead BVWrite BVTimeout BVListen BVPeer \
            BVOpenState BVLoadState BVSaveState BVJobUUID BVPrintingJobUUID BVPrintingJob \
            BVCancelJob; do
    if ! nm -D --defined-only "$exe" | awk '{print $3}' | grep -qx "$fn"; then
      echo "$exe does not export $fn"
      status=1
    fi
  done
done
[ $status = 0 ] && echo "all BV functions exported by: $*"
exit $status
