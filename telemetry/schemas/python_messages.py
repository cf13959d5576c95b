#!/usr/bin/env python3
"""Builds telemetry messages with python3-protobuf, independently of the C++
classes, and prints one line per message: its full name and its encoding in
Base64. The C++ tests parse each and serialise it again.

    python_messages.py PYTHON_MODULES_DIR
"""

import base64
import sys


def messages():
    import event.event_field_options_pb2 as efo
    import eventstream.core.hive_table_message_options_pb2 as hto
    import eventstream.enginetelemetry.engine_telemetry_batch_event_pb2 as batch_pb2
    import eventstream.eventingest.events_parquet_pb2 as parquet_pb2
    import zorvat.experiencesignalsingest.experiencesignalsingest.v1.experience_signals_ingest_api_pb2 as api
    import zorvat.experiencesignalsingest.experiencesignalsingest.v1.experience_signals_ingest_pb2 as si
    import zorvat.protobuf.options_pb2 as opts

    # Every field of the engine batch set once, each map with one entry.
    batch = batch_pb2.EngineTelemetryBatchEvent(
        version=1, uuid="u-1", batch_timestamp_milliseconds=1700000000000,
        ingest_timestamp_milliseconds=0, request_ip="", source_is_tkz=False)
    md = batch.metadata
    md.replay_information.is_replay = False
    md.replay_information.producer_name = "p"
    md.user_information.user_id = -1
    md.user_information.user_key = "k"
    md.user_information.platform_type_id = 0
    md.release_information.tag_application = "Vantry"
    md.release_information.tag_os_type = "Linux"
    md.release_information.tag_os_name = "Debian"
    md.release_information.tag_app_version = "0.1"
    md.release_information.tag_channel = ""
    md.release_information.tag_device_memory_in_mb = 0
    md.rollout_flags_information.rollout_flags_in_variant.extend(["a", "a"])
    md.rollout_flags_information.rollout_flags_in_control.append("")
    md.batch_checksum.version = 1
    md.batch_checksum.value = 2**64 - 1
    counter = batch.counters.add(name="c", value=0.0, event_timestamp_millisecond=1,
                                 ingest_timestamp_milliseconds=2, sample_rate=1.0)
    attributes = counter.attributes
    attributes.int32_attributes["i"] = -2**31
    attributes.int64_attributes["l"] = -1
    attributes.uint32_attributes["u"] = 2**32 - 1
    attributes.uint64_attributes["q"] = 2**64 - 1
    attributes.string_attributes[""] = ""
    attributes.bool_attributes["b"] = False
    attributes.float_attributes["f"] = 0.25
    attributes.double_attributes["d"] = -0.0
    counter.metadata.CopyFrom(md)
    stat = batch.stats.add(name="h", sum=22.5, count=2, counts_in_buckets=[1, 1],
                           bucket_indices=[-272, 272], event_timestamp_millisecond=3,
                           ingest_timestamp_milliseconds=4, sample_rate=0.5)
    stat.attributes.CopyFrom(attributes)
    stat.metadata.SetInParent()
    point = batch.points.add(name="p", mult=2.0, event_timestamp_millisecond=5,
                             ingest_timestamp_milliseconds=6)
    point.tags.string_tags["host"] = "h"
    point.tags.uint64_tags["n"] = 0
    point.fields.double_fields["ms"] = 12.5
    point.fields.bool_fields["ok"] = True
    point.metadata.batch_checksum.version = 1
    yield batch

    parquet = parquet_pb2.EventsParquet(event_type="e", ip_address="", trusted="t",
                                        event_time="2024-01-02T03:04:05.678Z", btid="b",
                                        ptid="", uid="7", target="")
    parquet.parameters["ctx"] = "x"
    yield parquet

    optimized = api.SendOptimizedBatchRequest()
    optimized.sub_batches.add(source="eventstream.eventingest.EventsParquet",
                              payloads=[parquet.SerializeToString(), b""])
    engine = optimized.sub_batches.add(source="eventstream.enginetelemetry.EngineTelemetryBatchEvent",
                                       payloads=[batch.SerializeToString()])
    engine.zorvat_ctxs.add().headers["h"] = "v"
    engine.zorvat_ctxs.add()
    yield optimized

    single = api.SendEventRequest()
    single.event.source = "eventstream.enginetelemetry.EngineTelemetryBatchEvent"
    single.event.payload = b"\xff\x00"
    single.event.zorvat_ctx.SetInParent()
    yield single

    yield api.UpdateSourceRequest(name="n", kafka_topic="", blocked=False)
    yield api.ListSourcesResponse(sources=[si.Source(name="a", blocked=True), si.Source()])
    yield api.SendUniformBatchRequest(source="s", payloads=[b"", b"\x01"])
    yield api.DeleteSourceResponse(deleted=True)
    yield si.Sources(sources=[si.Source(kafka_topic="t", notes="n")])
    yield si.Response(message="m")

    yield efo.AugmentOptions(derive_user_key_from="x", add_tkz=True, add_event_type=True)
    yield efo.PIIOptions(is_user_id=True, is_user_key=True, policy_tags=["a", "b"])
    schema = hto.EventSchema(schema_name="s", sink_destination=hto.EventSchema.QAAS_ONLY,
                             kafka_topic="k")
    schema.event_types.add(target="t", name="n", compatibility=hto.EventType.DUAL_WRITE_TO_EVENTS_PARQUET)
    schema.eaas_entities.add(full_entity_name="e")
    schema.database_tables.add(database_name="d")
    yield schema
    yield hto.GdprOptions(pii=hto.GdprOptions.SET_USER_KEYS, cdc_archiver_enabled=False)
    yield hto.AuthOptions(auth_methods=[hto.AuthOptions.NO_AUTH, hto.AuthOptions.TKZ])
    yield hto.DataModelOptions(data_tier=hto.TIER_TWO, owner=hto.Owner(org="o", pod=""))
    yield opts.ServiceContractOptions(publish=True, int64_id_wrapper_entity_id_csharp_conversion="c")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, sys.argv[1])
    for message in messages():
        encoded = base64.b64encode(message.SerializeToString()).decode()
        print(message.DESCRIPTOR.full_name, encoded)
    return 0


if __name__ == "__main__":
    sys.exit(main())
