#!/usr/bin/env python3
"""Checks the telemetry schemas' descriptors against the tables they were
written from: files, imports and file options; messages, fields, numbers,
labels and declaration order; presence and its synthetic oneofs; enums;
extensions; field and message options (their values, and the bytes the
ingestion side reads); the HTTP rules of the signals-ingest service; and
the encodings of the option messages themselves.

    check_schema_descriptors.py DESCRIPTOR_SET PYTHON_MODULES_DIR

DESCRIPTOR_SET is protoc's --descriptor_set_out with --include_imports;
PYTHON_MODULES_DIR holds protoc's --python_out of the same files.
"""

import importlib
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def equal(actual, expected, what):
    return check(actual == expected, f"{what}: {actual!r} != {expected!r}")


# --- The tables ---------------------------------------------------------------

ET = "eventstream/enginetelemetry/"
MD = ET + "metadata/"
SI = "zorvat/experiencesignalsingest/experiencesignalsingest/v1/"
EFO = "event/event_field_options.proto"
HTO = "eventstream/core/hive_table_message_options.proto"
OPTS = "zorvat/protobuf/options.proto"
SI_MSGS = SI + "experience_signals_ingest.proto"
SI_API = SI + "experience_signals_ingest_api.proto"
SI_PACKAGE = "zorvat.experiencesignalsingest.experiencesignalsingest.v1"


def map_fields(suffix):
    types = ["int32", "int64", "uint32", "uint64", "string", "bool", "float", "double"]
    return [f"map<string, {t}> {t}_{suffix} = {n}" for n, t in enumerate(types, 1)]


AUGMENT_FLAGS = [
    ("add_account_country_code", 1007), ("add_age_bracket", 1003),
    ("add_applicable_policies", 1009), ("add_application_name", 1015),
    ("add_auth_session_id", 1016), ("add_authenticated_user_id", 1004),
    ("add_authenticated_user_key", 1013), ("add_browser_tracker_id", 1002),
    ("add_environment_abbreviation", 1008), ("add_event_target", 2001),
    ("add_event_type", 2002), ("add_http_fingerprint", 1017),
    ("add_platform_type", 1001), ("add_platform_type_id", 1020), ("add_tkz", 1014),
    ("add_request_country_code", 1006), ("add_request_ip", 1005),
    ("add_vemlor_access_token", 1011), ("add_vemlor_open_id", 1010),
    ("add_tls_fingerprint", 1018), ("add_user_agent", 1012), ("add_user_origin", 1019),
]

# file: (package, imports in order, {message: fields in declaration order}).
# A field reads "[optional|repeated] TYPE NAME = NUMBER", TYPE the simple name
# of a message or enum; "optional" is proto3's explicit presence.
FILES = {
    EFO: ("event", ["google/protobuf/descriptor.proto"], {
        "JsonOptions": ["string parameter_name = 1"],
        "NaltoOptions": ["bool is_ttl_field = 1", "bool is_timestamp = 2"],
        "SinkOptions": ["bool is_key_field = 1"],
        "EventMetaOptions": ["bool is_event_time = 1"],
        "AugmentOptions": ["string derive_user_key_from = 1"]
                          + [f"bool {name} = {number}" for name, number in AUGMENT_FLAGS],
        "PIIOptions": ["bool is_user_id = 1", "bool is_user_key = 3",
                       "repeated string policy_tags = 2"],
        "CompatibilityOptions": ["bool is_event_target = 1", "bool is_event_type = 2"],
        "NaltoFeatureLoggingOptions": ["string registered_name = 1",
                                       "string feature_service = 2"],
        "NaltoFeatureServiceOptions": ["string feature_view = 1", "string feature_name = 2"],
    }),
    HTO: ("eventstream.core", ["google/protobuf/descriptor.proto"], {
        "HiveTableOptions": [
            "string schema = 1", "string name = 2", "HiveTableType type = 3",
            "string partition_order = 4", "int64 retention_of_warm_storage_in_days = 5",
            "int64 retention_of_cold_storage_in_days = 6", "string data_lake_name = 7"],
        "KafkaOptions": [
            "int32 num_partitions = 1", "int32 num_partitions_staging = 2",
            "repeated string partition_key_fields = 3", "bool omit_schema_registry_id = 4",
            "Compression compression = 5", "string qaas_namespace = 6",
            "bool allow_unsafe_delivery = 7", "bool allowed_in_tray_mode = 8"],
        "DataVolumeOptions": [
            "int64 expected_peak_events_per_sec = 1",
            "int64 expected_max_size_of_event_in_bytes = 2", "float sample_rate = 3"],
        "DataModelOptions": [
            "DataTier data_tier = 1", "repeated string owners = 2",
            "repeated string oncall_teams = 3", "repeated string producer_app_names = 4",
            "repeated string consumer_app_names = 5", "repeated string aggregate_dimensions = 6",
            "Owner owner = 7", "repeated string slack_channels = 8",
            "repeated string pagerduty_services = 9"],
        "EventSchema": [
            "string schema_name = 1", "repeated EventType event_types = 2",
            "repeated EaasEntity eaas_entities = 7", "repeated DatabaseTable database_tables = 8",
            "SinkDestination sink_destination = 3", "DataTier data_tier = 4",
            "string owner = 5", "string kafka_topic = 6"],
        "EventType": [
            "string target = 1", "string name = 2",
            "map<string, string> fieldRegexFilter = 3", "Compatibility compatibility = 4"],
        "EaasEntity": ["string full_entity_name = 1", "string entity_group = 2"],
        "DatabaseTable": ["string database_name = 1", "string table_name = 2",
                          "string database_type = 3"],
        "Owner": ["string org = 1", "string team = 2", "optional string pod = 3"],
        "AuthOptions": ["repeated AuthMethod auth_methods = 1"],
        "GdprOptions": ["optional PiiMethod pii = 1", "optional bool cdc_archiver_enabled = 2"],
    }),
    OPTS: ("zorvat.protobuf", ["google/protobuf/descriptor.proto"], {
        "ServiceContractOptions": [
            "bool publish = 1", "bool csharp_generate_server_stub = 2",
            "string int64_id_wrapper_entity_id_csharp_conversion = 3"],
    }),
    ET + "engine_telemetry_attributes.proto": ("eventstream.enginetelemetry", [EFO], {
        "EngineTelemetryAttributes": map_fields("attributes")}),
    ET + "engine_telemetry_point_tags.proto": ("eventstream.enginetelemetry", [EFO], {
        "EngineTelemetryPointTags": map_fields("tags")}),
    ET + "engine_telemetry_point_fields.proto": ("eventstream.enginetelemetry", [EFO], {
        "EngineTelemetryPointFields": map_fields("fields")}),
    MD + "engine_telemetry_batch_checksum.proto": ("eventstream.enginetelemetry.metadata", [], {
        "EngineTelemetryBatchChecksum": ["optional int64 version = 1",
                                         "optional uint64 value = 2"]}),
    MD + "engine_telemetry_release_information.proto": (
        "eventstream.enginetelemetry.metadata", [], {
            "EngineTelemetryReleaseInformation": [
                "optional string tag_application = 1", "optional string tag_os_type = 2",
                "optional string tag_os_name = 3", "optional string tag_app_version = 4",
                "optional string tag_channel = 5",
                "optional int64 tag_device_memory_in_mb = 6"]}),
    MD + "engine_telemetry_replay_information.proto": (
        "eventstream.enginetelemetry.metadata", [EFO], {
            "EngineTelemetryReplayInformation": ["optional bool is_replay = 1",
                                                 "optional string producer_name = 2"]}),
    MD + "engine_telemetry_rollout_flags_information.proto": (
        "eventstream.enginetelemetry.metadata", [], {
            "EngineTelemetryRolloutFlagsInformation": [
                "repeated string rollout_flags_in_variant = 1",
                "repeated string rollout_flags_in_control = 2"]}),
    MD + "engine_telemetry_user_information.proto": (
        "eventstream.enginetelemetry.metadata", [EFO], {
            "EngineTelemetryUserInformation": [
                "optional int64 user_id = 1", "optional string user_key = 2",
                "optional int64 platform_type_id = 3"]}),
    MD + "engine_telemetry_metadata.proto": (
        "eventstream.enginetelemetry.metadata",
        [EFO, MD + "engine_telemetry_replay_information.proto",
         MD + "engine_telemetry_user_information.proto",
         MD + "engine_telemetry_release_information.proto",
         MD + "engine_telemetry_rollout_flags_information.proto",
         MD + "engine_telemetry_batch_checksum.proto"], {
            "EngineTelemetryMetadata": [
                "optional EngineTelemetryReplayInformation replay_information = 1",
                "optional EngineTelemetryUserInformation user_information = 2",
                "optional EngineTelemetryReleaseInformation release_information = 3",
                "optional EngineTelemetryRolloutFlagsInformation rollout_flags_information = 4",
                "optional EngineTelemetryBatchChecksum batch_checksum = 5"]}),
    ET + "engine_telemetry_batch_event.proto": (
        "eventstream.enginetelemetry",
        [EFO, HTO, MD + "engine_telemetry_metadata.proto",
         ET + "engine_telemetry_point_event.proto",
         ET + "engine_telemetry_counter_metric_event.proto",
         ET + "engine_telemetry_histogram_metric_event.proto"], {
            "EngineTelemetryBatchEvent": [
                "optional int64 version = 1", "optional string uuid = 2",
                "optional EngineTelemetryMetadata metadata = 3",
                "optional int64 batch_timestamp_milliseconds = 4",
                "optional int64 ingest_timestamp_milliseconds = 5",
                "repeated EngineTelemetryCounterMetricEvent counters = 6",
                "repeated EngineTelemetryHistogramMetricEvent stats = 7",
                "repeated EngineTelemetryPointEvent points = 8",
                "optional string request_ip = 9", "optional bool source_is_tkz = 10"]}),
    ET + "engine_telemetry_counter_metric_event.proto": (
        "eventstream.enginetelemetry",
        [EFO, HTO, ET + "engine_telemetry_attributes.proto", MD + "engine_telemetry_metadata.proto"],
        {"EngineTelemetryCounterMetricEvent": [
            "optional string name = 1", "optional double value = 2",
            "optional int64 event_timestamp_millisecond = 3",
            "optional int64 ingest_timestamp_milliseconds = 4",
            "EngineTelemetryAttributes attributes = 5", "EngineTelemetryMetadata metadata = 6",
            "optional double sample_rate = 7"]}),
    ET + "engine_telemetry_histogram_metric_event.proto": (
        "eventstream.enginetelemetry",
        [EFO, HTO, ET + "engine_telemetry_attributes.proto", MD + "engine_telemetry_metadata.proto"],
        {"EngineTelemetryHistogramMetricEvent": [
            "optional string name = 1", "optional double sum = 2", "optional uint64 count = 3",
            "repeated uint64 counts_in_buckets = 4", "repeated int32 bucket_indices = 5",
            "optional int64 event_timestamp_millisecond = 6",
            "optional int64 ingest_timestamp_milliseconds = 7",
            "EngineTelemetryAttributes attributes = 8", "EngineTelemetryMetadata metadata = 9",
            "optional double sample_rate = 10"]}),
    ET + "engine_telemetry_point_event.proto": (
        "eventstream.enginetelemetry",
        [EFO, HTO, ET + "engine_telemetry_point_tags.proto",
         ET + "engine_telemetry_point_fields.proto", MD + "engine_telemetry_metadata.proto"],
        {"EngineTelemetryPointEvent": [
            "optional string name = 1", "optional double mult = 2",
            "optional int64 event_timestamp_millisecond = 3",
            "optional int64 ingest_timestamp_milliseconds = 4",
            "EngineTelemetryPointTags tags = 5", "EngineTelemetryPointFields fields = 6",
            "EngineTelemetryMetadata metadata = 7"]}),
    "eventstream/eventingest/events_parquet.proto": ("eventstream.eventingest", [EFO, HTO], {
        "EventsParquet": [
            "optional string event_type = 1", "optional string ip_address = 2",
            "optional string trusted = 3", "optional string event_time = 4",
            "map<string, string> parameters = 5", "optional string btid = 6",
            "optional string ptid = 7", "optional string uid = 8",
            "optional string target = 9"]}),
    SI_MSGS: (SI_PACKAGE, [], {
        "Event": ["string source = 1", "bytes payload = 2", "ZorvatCtx zorvat_ctx = 3"],
        "ZorvatCtx": ["map<string, string> headers = 1"],
        "Source": ["string name = 1", "string kafka_topic = 2", "bool blocked = 3",
                   "string notes = 4"],
        "Sources": ["repeated Source sources = 1"],
        "Response": ["string message = 2"],
    }),
    SI_API: (SI_PACKAGE, ["google/api/annotations.proto", SI_MSGS, OPTS], {
        "SendBatchRequest": ["repeated Event events = 1"],
        "SendBatchResponse": [],
        "SendOptimizedBatchRequest": ["repeated SubBatch sub_batches = 1"],
        "SendOptimizedBatchRequest.SubBatch": [
            "string source = 1", "repeated bytes payloads = 2",
            "repeated ZorvatCtx zorvat_ctxs = 3"],
        "SendOptimizedBatchResponse": [],
        "SendUniformBatchRequest": ["string source = 1", "repeated bytes payloads = 2",
                                    "repeated ZorvatCtx zorvat_ctxs = 3"],
        "SendUniformBatchResponse": [],
        "SendEventRequest": ["Event event = 1"],
        "SendEventResponse": [],
        "ListSourcesRequest": [],
        "ListSourcesResponse": ["repeated Source sources = 1"],
        "GetSourceRequest": ["string name = 1"],
        "GetSourceResponse": ["Source source = 1"],
        "CreateSourceRequest": ["Source source = 1"],
        "CreateSourceResponse": ["Source source = 1"],
        "UpdateSourceRequest": ["string name = 1", "optional string kafka_topic = 2",
                                "optional bool blocked = 3", "optional string notes = 4"],
        "UpdateSourceResponse": ["Source source = 1"],
        "DeleteSourceRequest": ["string name = 1"],
        "DeleteSourceResponse": ["bool deleted = 1"],
        "TouchSourceRequest": ["string name = 1"],
        "TouchSourceResponse": ["Source source = 1"],
    }),
}

# Enums: full name -> [(value, number, deprecated)].
ENUMS = {
    "eventstream.core.HiveTableType": [("UNKNOWN", 0), ("WWW_LEGACY", 1), ("EVENTSTREAM_V1", 2)],
    "eventstream.core.Compression": [("NONE", 0), ("SNAPPY", 1)],
    "eventstream.core.DataTier": [("TIER_DEFAULT", 0), ("TIER_ZERO", 1), ("TIER_ONE", 2),
                                  ("TIER_TWO", 3), ("TIER_THREE", 4)],
    "eventstream.core.EventSchema.SinkDestination": [
        ("NONE", 0), ("FIREHOSE_ONLY", 1, True), ("KAFKA_ONLY", 2, True),
        ("FIREHOSE_AND_KAFKA", 3, True), ("FIREHOSE_AND_KAFKA_AND_QAAS", 4, True),
        ("KAFKA_AND_QAAS", 5, True), ("QAAS_ONLY", 6), ("FIREHOSE_AND_QAAS", 7)],
    "eventstream.core.EventType.Compatibility": [("DEFAULT", 0),
                                                 ("DUAL_WRITE_TO_EVENTS_PARQUET", 1)],
    "eventstream.core.AuthOptions.AuthMethod": [("NO_AUTH", 0), ("INTERNAL", 1), ("TKZ", 2),
                                                ("AUTHENTICATED_USER", 3), ("API_KEY", 4)],
    "eventstream.core.GdprOptions.PiiMethod": [
        ("SET_USER_KEYS", 0), ("SET_USER_IDS", 1),
        ("BREAK_GDPR_COMPLIANCE_AND_SET_BOTH_USER_IDS_AND_KEYS", 2),
        ("SET_NEITHER_USER_KEYS_NOR_IDS", 3)],
}

# Fields marked deprecated (message full name, field).
DEPRECATED_FIELDS = {
    ("eventstream.core.HiveTableOptions", "type"),
    ("eventstream.core.DataModelOptions", "owners"),
    ("eventstream.core.DataModelOptions", "oncall_teams"),
    ("eventstream.core.EventSchema", "data_tier"),
    ("eventstream.core.EventSchema", "owner"),
}

# Extensions per file, in declaration order: (name, number, extendee, type).
EXTENSIONS = {
    EFO: [(name, number, ".google.protobuf.FieldOptions", f".event.{msg}") for name, number, msg in [
        ("meta", 300001, "EventMetaOptions"), ("augment", 300002, "AugmentOptions"),
        ("pii", 300003, "PIIOptions"), ("json", 300004, "JsonOptions"),
        ("sink", 300005, "SinkOptions"), ("nalto", 300006, "NaltoOptions"),
        ("compatibility", 300007, "CompatibilityOptions"),
        ("nalto_feature_logging", 300008, "NaltoFeatureLoggingOptions"),
        ("nalto_feature_service", 300009, "NaltoFeatureServiceOptions")]],
    HTO: [(name, number, ".google.protobuf.MessageOptions", f".eventstream.core.{msg}")
          for name, number, msg in [
              ("table", 301001, "HiveTableOptions"), ("kafka", 301002, "KafkaOptions"),
              ("data_volume", 301003, "DataVolumeOptions"),
              ("data_model", 301004, "DataModelOptions"),
              ("schema_mapping", 301005, "EventSchema"), ("auth", 301006, "AuthOptions"),
              ("gdpr", 301007, "GdprOptions")]],
    OPTS: [("service_contracts", 50000, ".google.protobuf.FileOptions",
            ".zorvat.protobuf.ServiceContractOptions"),
           ("sensitive", 50001, ".google.protobuf.FieldOptions", "bool"),
           ("sql_value", 60002, ".google.protobuf.EnumValueOptions", "string")],
}


class Var:
    """A value the tables give only by its kind: bound where first met,
    equal wherever the same name comes again. Names in one DISTINCT group
    must differ."""

    def __init__(self, name, test=None):
        self.name = name
        self.test = test


DISTINCT = [("consumer_batch", "consumer_metrics", "consumer_points"),
            ("pod_batch", "pod_metrics")]

bound = {}


def match(actual, expected, where):
    if isinstance(expected, Var):
        check(isinstance(actual, str) and actual != "", f"{where}: {actual!r} is no name")
        if expected.test is not None:
            check(expected.test(actual), f"{where}: {actual!r} is not of its kind")
        if expected.name in bound:
            equal(actual, bound[expected.name], f"{where} (the same as elsewhere)")
        else:
            bound[expected.name] = actual
    elif isinstance(expected, dict):
        if check(isinstance(actual, dict), f"{where}: {actual!r} is not a message"):
            equal(sorted(actual), sorted(expected), f"{where}: the fields set")
            for key in expected:
                if key in actual:
                    match(actual[key], expected[key], f"{where}.{key}")
    elif isinstance(expected, list):
        if check(isinstance(actual, list) and len(actual) == len(expected),
                 f"{where}: {actual!r} is not a list of {len(expected)}"):
            for i, (a, e) in enumerate(zip(actual, expected)):
                match(a, e, f"{where}[{i}]")
    else:
        equal(actual, expected, where)


Q = Var("qaas_namespace")
PRODUCER = Var("producer")
METRICS_MODEL = {
    "data_tier": "TIER_TWO", "oncall_teams": [Var("oncall_team")], "producer_app_names": [PRODUCER],
    "consumer_app_names": [Var("consumer_metrics")],
    "owner": {"org": Var("org"), "team": Var("team"), "pod": Var("pod_metrics")},
    "slack_channels": [Var("slack_metrics")],
}


def mapping(name):
    return {
        "event_types": [{"target": t, "name": name}
                        for t in ["enginetelemetry", "TKZ", "client", "vantry", "other"]],
        "sink_destination": "QAAS_ONLY", "owner": Var("schema_mapping_owner"),
    }


MESSAGE_OPTIONS = {
    "eventstream.enginetelemetry.EngineTelemetryBatchEvent": {
        "eventstream.core.table": {"schema": "ingest_proto", "name": "engine_telemetry_batch_event",
                                   "partition_order": "ds,hour"},
        "eventstream.core.kafka": {"num_partitions": 1250, "num_partitions_staging": 4,
                                   "qaas_namespace": Q},
        "eventstream.core.data_model": {
            "data_tier": "TIER_TWO", "producer_app_names": [PRODUCER],
            "consumer_app_names": [Var("consumer_batch")],
            "owner": {"org": Var("org"), "team": Var("team"), "pod": Var("pod_batch")},
            "slack_channels": [Var("slack_batch")], "pagerduty_services": [Var("paging_batch")]},
        "eventstream.core.gdpr": {"pii": "SET_USER_IDS"},
    },
    "eventstream.enginetelemetry.EngineTelemetryCounterMetricEvent": {
        "eventstream.core.kafka": {"num_partitions": 500, "num_partitions_staging": 4,
                                   "qaas_namespace": Q},
        "eventstream.core.data_volume": {"expected_peak_events_per_sec": 50000,
                                         "expected_max_size_of_event_in_bytes": 1000},
        "eventstream.core.data_model": METRICS_MODEL,
        "eventstream.core.schema_mapping": mapping("EngineTelemetryCounterMetricEvent"),
    },
    "eventstream.enginetelemetry.EngineTelemetryHistogramMetricEvent": {
        "eventstream.core.kafka": {"num_partitions": 1250, "num_partitions_staging": 4,
                                   "qaas_namespace": Q},
        "eventstream.core.data_volume": {"expected_peak_events_per_sec": 50000,
                                         "expected_max_size_of_event_in_bytes": 2000},
        "eventstream.core.data_model": METRICS_MODEL,
        "eventstream.core.schema_mapping": mapping("EngineTelemetryHistogramMetricEvent"),
    },
    "eventstream.enginetelemetry.EngineTelemetryPointEvent": {
        "eventstream.core.kafka": {"num_partitions": 500, "qaas_namespace": Q},
        "eventstream.core.data_volume": {"expected_peak_events_per_sec": 5000,
                                         "expected_max_size_of_event_in_bytes": 50000},
        "eventstream.core.data_model": dict(METRICS_MODEL,
                                            consumer_app_names=[Var("consumer_points")]),
        "eventstream.core.schema_mapping": mapping("EngineTelemetryPointEvent"),
    },
    "eventstream.eventingest.EventsParquet": {
        "eventstream.core.table": {"schema": "ingest_proto", "name": "events_parquet",
                                   "partition_order": "ds,hour,target",
                                   "retention_of_warm_storage_in_days": 7},
        "eventstream.core.kafka": {"partition_key_fields": ["target"],
                                   "qaas_namespace": Var("qaas_namespace_events")},
        "eventstream.core.data_model": {
            "owner": {"org": Var("org_events"), "team": Var("team_events"),
                      "pod": Var("pod_events")},
            "slack_channels": [Var("slack_events", lambda s: s.startswith("#"))],
            "pagerduty_services": [Var("paging_events")]},
        "eventstream.core.schema_mapping": {
            "event_types": [{"target": "__events_parquet_target",
                             "name": "__events_parquet_event_type"}],
            "sink_destination": "QAAS_ONLY"},
    },
}


def json_name(name):
    return {"event.json": {"parameter_name": name}}


def field_options():
    """(message full name, field) -> its options; fields not named have none."""
    table = {}
    for msg, suffix in [("EngineTelemetryAttributes", "Attributes"),
                        ("EngineTelemetryPointTags", "Tags"),
                        ("EngineTelemetryPointFields", "Fields")]:
        for t in ["int32", "int64", "uint32", "uint64", "string", "bool", "float", "double"]:
            table[("eventstream.enginetelemetry." + msg, f"{t}_{suffix.lower()}")] = \
                json_name(t + suffix)
    event_time = {"event.meta": {"is_event_time": True}}
    batch = "eventstream.enginetelemetry.EngineTelemetryBatchEvent"
    table[(batch, "ingest_timestamp_milliseconds")] = event_time
    table[(batch, "request_ip")] = {"event.augment": {"add_request_ip": True}}
    table[(batch, "source_is_tkz")] = {"event.augment": {"add_tkz": True}}
    common = {"name": "name", "event_timestamp_millisecond": "eventTimestampMillisecond",
              "metadata": "metadata"}
    events = {
        "EngineTelemetryCounterMetricEvent": dict(common, value="value", attributes="attributes",
                                                  sample_rate="sample_rate"),
        "EngineTelemetryHistogramMetricEvent": dict(
            common, sum="sum", count="count", counts_in_buckets="countsInBuckets",
            bucket_indices="bucketIndices", attributes="attributes", sample_rate="sample_rate"),
        "EngineTelemetryPointEvent": dict(common, mult="mult", tags="tags", fields="fields"),
    }
    for msg, names in events.items():
        full = "eventstream.enginetelemetry." + msg
        for field, name in names.items():
            table[(full, field)] = json_name(name)
        table[(full, "ingest_timestamp_milliseconds")] = event_time
    md = "eventstream.enginetelemetry.metadata."
    table[(md + "EngineTelemetryReplayInformation", "is_replay")] = json_name("isReplay")
    table[(md + "EngineTelemetryReplayInformation", "producer_name")] = json_name("producerName")
    user = md + "EngineTelemetryUserInformation"
    table[(user, "user_id")] = {"event.augment": {"add_authenticated_user_id": True},
                                "event.pii": {"is_user_id": True},
                                "event.json": {"parameter_name": "uid"}}
    table[(user, "user_key")] = {"event.augment": {"add_authenticated_user_key": True},
                                 "event.pii": {"is_user_key": True}}
    table[(user, "platform_type_id")] = {"event.augment": {"add_platform_type_id": True}}
    ep = "eventstream.eventingest.EventsParquet"
    table[(ep, "event_type")] = {"event.json": {"parameter_name": "legacy_event_type"},
                                 "event.compatibility": {"is_event_type": True}}
    table[(ep, "ip_address")] = {"event.augment": {"add_request_ip": True},
                                 "event.json": {"parameter_name": "legacy_ip_address"}}
    table[(ep, "trusted")] = {"event.augment": {"add_tkz": True},
                              "event.json": {"parameter_name": "legacy_trusted"}}
    table[(ep, "event_time")] = json_name("legacy_event_time")
    table[(ep, "parameters")] = json_name("__parameters")
    table[(ep, "btid")] = {"event.augment": {"add_browser_tracker_id": True}}
    table[(ep, "ptid")] = {"event.augment": {"add_platform_type_id": True}}
    table[(ep, "uid")] = {"event.augment": {"add_authenticated_user_id": True},
                          "event.pii": {"is_user_id": True}}
    table[(ep, "target")] = {"event.json": {"parameter_name": "legacy_target"},
                             "event.compatibility": {"is_event_target": True}}
    for key in DEPRECATED_FIELDS:
        table[key] = {"deprecated": True}
    return table


JAVA = Var("java_package", lambda s: s.endswith(".experiencesignalsingest.experiencesignalsingest.v1"))
CSHARP_SI = "Zorvat.ExperienceSignalsIngest.ExperienceSignalsIngest.V1"


def file_options(name):
    go = Var("go:" + name)
    if name == EFO:
        return {"go_package": go, "objc_class_prefix": "NOT_IN_USE"}
    if name == OPTS:
        return {"go_package": "zorvat/protobuf"}
    if name == "eventstream/eventingest/events_parquet.proto":
        return {"go_package": go, "csharp_namespace": "Eventstream.Eventingest.TopLevelSchema"}
    if name == SI_MSGS:
        return {"java_package": JAVA, "java_outer_classname": "ExperienceSignalsIngestProto",
                "java_multiple_files": True, "go_package": go, "csharp_namespace": CSHARP_SI}
    if name == SI_API:
        return {"java_package": JAVA, "java_outer_classname": "ExperienceSignalsIngestApiProto",
                "java_multiple_files": True, "go_package": go, "csharp_namespace": CSHARP_SI,
                "zorvat.protobuf.service_contracts": {"publish": True}}
    return {"go_package": go}


HTTP_RULES = [
    ("SendBatch", "SendBatchRequest", "SendBatchResponse", "post", "/v1/events", "*"),
    ("SendOptimizedBatch", "SendOptimizedBatchRequest", "SendOptimizedBatchResponse", "post",
     "/v1/events/optimized", "*"),
    ("SendUniformBatch", "SendUniformBatchRequest", "SendUniformBatchResponse", "post",
     "/v1/events/uniform", "*"),
    ("SendEvent", "SendEventRequest", "SendEventResponse", "post", "/v1/events/single", "*"),
    ("ListSources", "ListSourcesRequest", "ListSourcesResponse", "get", "/v1/sources", ""),
    ("GetSource", "GetSourceRequest", "GetSourceResponse", "get", "/v1/sources/{name}", ""),
    ("CreateSource", "CreateSourceRequest", "CreateSourceResponse", "post", "/v1/sources", "*"),
    ("UpdateSource", "UpdateSourceRequest", "UpdateSourceResponse", "patch",
     "/v1/sources/{name}", "*"),
    ("DeleteSource", "DeleteSourceRequest", "DeleteSourceResponse", "delete",
     "/v1/sources/{name}", ""),
    ("TouchSource", "TouchSourceRequest", "TouchSourceResponse", "post",
     "/v1/sources/{name}/touch", ""),
]


# --- Reading the descriptors --------------------------------------------------

def as_plain(message):
    """A message's set fields as dicts, lists and scalars; enums by name,
    extensions by full name."""
    out = {}
    for field, value in message.ListFields():
        key = field.full_name if field.is_extension else field.name
        out[key] = convert(field, value)
    return out


def convert(field, value):
    if field.label == field.LABEL_REPEATED:
        return [convert_one(field, v) for v in value]
    return convert_one(field, value)


def convert_one(field, value):
    if field.type == field.TYPE_MESSAGE:
        return as_plain(value)
    if field.type == field.TYPE_ENUM:
        return field.enum_type.values_by_number[value].name
    return value


SCALARS = {
    1: "double", 2: "float", 3: "int64", 4: "uint64", 5: "int32", 6: "fixed64", 7: "fixed32",
    8: "bool", 9: "string", 12: "bytes", 13: "uint32", 15: "sfixed32", 16: "sfixed64",
    17: "sint32", 18: "sint64",
}


def type_name(field):
    return SCALARS.get(field.type, field.type_name.rsplit(".", 1)[-1])


def messages_of(file):
    """(dotted name within the file, DescriptorProto) of every message that is
    not a map entry, in declaration order."""
    out = []

    def walk(prefix, message):
        if message.options.map_entry:
            return
        out.append((prefix + message.name, message))
        for nested in message.nested_type:
            walk(prefix + message.name + ".", nested)

    for message in file.message_type:
        walk("", message)
    return out


def check_files(files):
    for name, (package, imports, messages) in FILES.items():
        if not check(name in files, f"{name}: not in the descriptor set"):
            continue
        f = files[name]
        equal(f.syntax, "proto3", f"{name}: syntax")
        equal(f.package, package, f"{name}: package")
        equal(list(f.dependency), imports, f"{name}: imports")
        check(not f.service or name == SI_API, f"{name}: declares a service")
        check(not f.extension or name in EXTENSIONS, f"{name}: declares extensions")
        check(not f.enum_type or name == HTO, f"{name}: declares top-level enums")
        found = messages_of(f)
        equal([m for m, _ in found], list(messages), f"{name}: messages in declaration order")
        for dotted, message in found:
            if dotted not in messages:
                continue
            fields = [field_line(fd, message) for fd in message.field]
            equal(fields, messages[dotted], f"{package}.{dotted}: fields")
            check_presence(f"{package}.{dotted}", message)


def field_line(field, message):
    """A field as the tables write it."""
    from google.protobuf import descriptor_pb2
    FDP = descriptor_pb2.FieldDescriptorProto
    if field.label == FDP.LABEL_REPEATED and field.type == FDP.TYPE_MESSAGE:
        short = field.type_name.rsplit(".", 1)[-1]
        entry = next((n for n in message.nested_type if n.name == short), None)
        if entry is not None and entry.options.map_entry:
            camel = "".join(p[:1].upper() + p[1:] for p in field.name.split("_")) + "Entry"
            equal(entry.name, camel, f"{message.name}.{field.name}: map entry name")
            key, value = entry.field
            equal((key.name, key.number, value.name, value.number), ("key", 1, "value", 2),
                  f"{message.name}.{entry.name}: key and value")
            return (f"map<{type_name(key)}, {type_name(value)}> {field.name} = {field.number}")
    label = ""
    if field.proto3_optional:
        label = "optional "
    elif field.label == FDP.LABEL_REPEATED:
        label = "repeated "
    return f"{label}{type_name(field)} {field.name} = {field.number}"


def check_presence(full, message):
    """Each optional field has its own synthetic oneof "_name", declared in
    field order; there are no other oneofs."""
    optional = [f for f in message.field if f.proto3_optional]
    equal([o.name for o in message.oneof_decl], ["_" + f.name for f in optional],
          f"{full}: oneofs")
    for f in message.field:
        if f.proto3_optional:
            check(f.HasField("oneof_index") and
                  message.oneof_decl[f.oneof_index].name == "_" + f.name,
                  f"{full}.{f.name}: not in its synthetic oneof")
            check(sum(1 for g in message.field if g.HasField("oneof_index") and
                      g.oneof_index == f.oneof_index) == 1,
                  f"{full}.{f.name}: its oneof holds another field")
        else:
            check(not f.HasField("oneof_index"), f"{full}.{f.name}: in a oneof")


def check_enums(pool):
    for full, values in ENUMS.items():
        enum = pool.FindEnumTypeByName(full)
        actual = []
        for v in enum.values:
            deprecated = v.GetOptions().deprecated
            actual.append((v.name, v.number, True) if deprecated else (v.name, v.number))
        equal(actual, values, f"{full}: values")
    core = pool.FindFileByName(HTO)
    equal(list(core.enum_types_by_name), ["HiveTableType", "Compression", "DataTier"],
          "eventstream.core: top-level enums")


def check_extensions(files):
    from google.protobuf import descriptor_pb2
    FDP = descriptor_pb2.FieldDescriptorProto
    for name, expected in EXTENSIONS.items():
        actual = []
        for e in files[name].extension:
            type_name = e.type_name if e.type == FDP.TYPE_MESSAGE else SCALARS[e.type]
            check(e.label == FDP.LABEL_OPTIONAL, f"{name}: {e.name} is not singular")
            actual.append((e.name, e.number, e.extendee, type_name))
        equal(actual, expected, f"{name}: extensions")


def check_field_options(pool, files):
    expected = field_options()
    seen = set()
    for name in FILES:
        for dotted, _ in messages_of(files[name]):
            full = f"{files[name].package}.{dotted}"
            for field in pool.FindMessageTypeByName(full).fields:
                key = (full, field.name)
                actual = as_plain(field.GetOptions())
                match(actual, expected.get(key, {}), f"{full}.{field.name}: field options")
                seen.add(key)
    check(not set(expected) - seen, f"field options for missing fields: {set(expected) - seen}")


def check_message_options(pool, files):
    for name in FILES:
        for dotted, _ in messages_of(files[name]):
            full = f"{files[name].package}.{dotted}"
            actual = as_plain(pool.FindMessageTypeByName(full).GetOptions())
            match(actual, MESSAGE_OPTIONS.get(full, {}), f"{full}: message options")
    for group in DISTINCT:
        values = [bound.get(n) for n in group]
        check(len(set(values)) == len(values), f"{group} must differ: {values}")
    # The metric events' owner is the batch's organisation and team.
    check(bound.get("org") and bound.get("team"), "owner organisation and team")


def check_file_options(pool):
    for name in FILES:
        actual = as_plain(pool.FindFileByName(name).GetOptions())
        match(actual, file_options(name), f"{name}: file options")


def check_option_bytes(pool, files):
    """The options as the ingestion side reads them from the descriptors."""
    user = files[MD + "engine_telemetry_user_information.proto"].message_type[0]
    equal(user.field[0].options.SerializeToString().hex(" "),
          "92 be 92 01 03 e0 3e 01 9a be 92 01 02 08 01 a2 be 92 01 05 0a 03 75 69 64",
          "user_id's field options")
    batch = files[ET + "engine_telemetry_batch_event.proto"].message_type[0]
    options = batch.options.SerializeToString()
    # gdpr has the highest number of the batch's options, so it ends them.
    check(options.endswith(bytes.fromhex("fafc9201020801")),
          f"the batch's gdpr option: {options.hex(' ')}")
    api = files[SI_API].options.SerializeToString()
    check(bytes.fromhex("82b518020801") in api, f"the API file's service_contracts: {api.hex(' ')}")


def check_http_rules(pool):
    import google.api.annotations_pb2 as annotations
    service = pool.FindServiceByName(SI_PACKAGE + ".ExperienceSignalsIngestAPI")
    equal(len(service.methods), len(HTTP_RULES), "methods")
    for method, (name, request, response, verb, path, body) in zip(service.methods, HTTP_RULES):
        where = f"rpc {method.name}"
        equal(method.name, name, where)
        equal(method.input_type.full_name, f"{SI_PACKAGE}.{request}", f"{where}: request")
        equal(method.output_type.full_name, f"{SI_PACKAGE}.{response}", f"{where}: response")
        options = method.GetOptions()
        equal([f.full_name for f, _ in options.ListFields()], ["google.api.http"],
              f"{where}: options")
        rule = options.Extensions[annotations.http]
        equal(rule.WhichOneof("pattern"), verb, f"{where}: HTTP method")
        equal(getattr(rule, verb), path, f"{where}: path")
        equal(rule.body, body, f"{where}: body")
        equal((rule.selector, rule.response_body, len(rule.additional_bindings)), ("", "", 0),
              f"{where}: selector, response body, further bindings")
    equal(list(pool.FindFileByName(SI_API).services_by_name), ["ExperienceSignalsIngestAPI"],
          "the services")


def check_option_encodings():
    """The option messages' own encodings."""
    import event.event_field_options_pb2 as efo
    import eventstream.core.hive_table_message_options_pb2 as hto
    import zorvat.protobuf.options_pb2 as opts
    from google.protobuf import descriptor_pb2

    augment = efo.AugmentOptions(**{name: True for name, _ in AUGMENT_FLAGS})
    data = augment.SerializeToString()
    equal(len(data), 66, "AugmentOptions with all 22 flags: length")
    tags, at = [], 0
    while at < len(data):
        tag, at = varint(data, at)
        equal(data[at], 1, f"AugmentOptions: value of field {tag >> 3}")
        tags.append(tag >> 3)
        at += 1
    equal(tags, sorted(n for _, n in AUGMENT_FLAGS), "AugmentOptions: flags in number order")

    cases = [
        ("GdprOptions pii SET_USER_KEYS", hto.GdprOptions(pii=hto.GdprOptions.SET_USER_KEYS), "08 00"),
        ("DataModelOptions data_tier TIER_DEFAULT", hto.DataModelOptions(data_tier=hto.TIER_DEFAULT), ""),
        ("AuthOptions NO_AUTH, TKZ",
         hto.AuthOptions(auth_methods=[hto.AuthOptions.NO_AUTH, hto.AuthOptions.TKZ]), "0a 02 00 02"),
        ("Owner pod set empty", hto.Owner(pod=""), "1a 00"),
        ("Owner pod unset", hto.Owner(), ""),
        ("ServiceContractOptions csharp_generate_server_stub",
         opts.ServiceContractOptions(csharp_generate_server_stub=True), "10 01"),
        ("ServiceContractOptions nothing set", opts.ServiceContractOptions(), ""),
        ("PIIOptions in number order", efo.PIIOptions(is_user_id=True, is_user_key=True,
                                                      policy_tags=["p"]),
         "08 01 12 01 70 18 01"),
    ]
    sensitive = descriptor_pb2.FieldOptions()
    sensitive.Extensions[opts.sensitive] = True
    cases.append(("a field marked sensitive", sensitive, "88 b5 18 01"))
    sql = descriptor_pb2.EnumValueOptions()
    sql.Extensions[opts.sql_value] = "x"
    cases.append(("an enum value with sql_value x", sql, "92 a6 1d 01 78"))
    for what, message, hex_bytes in cases:
        equal(message.SerializeToString().hex(" "), hex_bytes, what)


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def check_annotations_leave_the_wire_alone(descriptor_set):
    """The same messages without any of the annotations have the same
    layout: a message of the annotated schema parses into the stripped one
    with nothing unknown and serialises to the same bytes."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
    import eventstream.enginetelemetry.engine_telemetry_batch_event_pb2 as batch_pb2
    import eventstream.eventingest.events_parquet_pb2 as parquet_pb2
    import zorvat.experiencesignalsingest.experiencesignalsingest.v1.experience_signals_ingest_api_pb2 as api_pb2

    stripped = descriptor_pb2.FileDescriptorSet()
    stripped.CopyFrom(descriptor_set)
    for f in stripped.file:
        f.ClearField("options")
        for s in f.service:
            for m in s.method:
                m.ClearField("options")

        def strip(message):
            keep_entry = message.options.map_entry
            message.ClearField("options")
            if keep_entry:
                message.options.map_entry = True
            for field in message.field:
                field.ClearField("options")
            for nested in message.nested_type:
                strip(nested)

        for m in f.message_type:
            strip(m)
    pool = descriptor_pool.DescriptorPool()
    for f in stripped.file:
        pool.Add(f)

    batch = batch_pb2.EngineTelemetryBatchEvent(version=1, uuid="u", source_is_tkz=False)
    counter = batch.counters.add(name="c", value=0.0, sample_rate=0.5)
    counter.attributes.string_attributes["k"] = "v"
    stat = batch.stats.add(name="h", counts_in_buckets=[1], bucket_indices=[-1])
    stat.attributes.int32_attributes["i"] = -1
    point = batch.points.add(name="p", mult=1.0)
    point.tags.string_tags["t"] = "v"
    point.fields.double_fields["f"] = 0.5
    batch.metadata.user_information.user_id = 7
    batch.metadata.batch_checksum.value = 5
    parquet = parquet_pb2.EventsParquet(event_type="e", target="", uid="")
    parquet.parameters["k"] = "v"
    request = api_pb2.SendOptimizedBatchRequest()
    request.sub_batches.add(source="s", payloads=[b"", batch.SerializeToString()])

    factory = message_factory.MessageFactory(pool)
    for message in [batch, parquet, request]:
        full = message.DESCRIPTOR.full_name
        plain = factory.GetPrototype(pool.FindMessageTypeByName(full))()
        data = message.SerializeToString()
        plain.ParseFromString(data)
        plain_copy = type(plain)()
        plain_copy.CopyFrom(plain)
        plain_copy.DiscardUnknownFields()
        equal(plain_copy.SerializeToString(), data, f"{full} without annotations")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, sys.argv[2])
    from google.protobuf import descriptor_pb2, descriptor_pool

    # The generated modules register the option extensions, so that the
    # options below parse into them.
    modules = [name[:-len(".proto")].replace("/", ".") + "_pb2"
               for name in list(FILES) + ["google/api/http.proto", "google/api/annotations.proto"]]
    for module in modules:
        importlib.import_module(module)

    descriptor_set = descriptor_pb2.FileDescriptorSet()
    with open(sys.argv[1], "rb") as f:
        descriptor_set.ParseFromString(f.read())
    files = {f.name: f for f in descriptor_set.file}
    pool = descriptor_pool.Default()

    check_files(files)
    check_enums(pool)
    check_extensions(files)
    check_file_options(pool)
    check_field_options(pool, files)
    check_message_options(pool, files)
    check_option_bytes(pool, files)
    check_http_rules(pool)
    check_option_encodings()
    check_annotations_leave_the_wire_alone(descriptor_set)

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print(f"schema descriptors: {len(failures)} failure(s)")
        return 1
    print(f"schema descriptors: ok ({len(FILES)} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
