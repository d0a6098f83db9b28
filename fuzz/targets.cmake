# The fuzz targets and the library each one links, as <target>:<library>. Read by fuzz/ (the
# libFuzzer build) and tests/fuzz/ (the same entry points replaying committed inputs).
set(KORVEL_FUZZ_TARGETS
  fuzz_base64:korvel_updater
  fuzz_server_answers:korvel_updater
  fuzz_birdfile:korvel_updater
  fuzz_attributes:korvel_updater
  fuzz_history:korvel_updater
  fuzz_image_check:korvel_updater
  fuzz_link_framing:korvel_devicelink_internal
  fuzz_link_record:korvel_devicelink_internal
  fuzz_server_replies:korvel_devicelink_internal
  fuzz_discovery_reply:korvel_devicelink_internal
  fuzz_stream_sample:korvel_devicelink_internal
  fuzz_uei_reply:korvel_devicelink_internal
  fuzz_packet_log:korvel_devicelink_internal
  fuzz_server_frame:korvel_devicelink_internal
  fuzz_isp_reply:korvel_recovery
  fuzz_sdp_response:korvel_recovery)
