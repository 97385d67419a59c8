/*
 * Holds the registry's PostgreSQL text as C strings, run in this order: the prologue, the version
 * table, any migration steps still due, then the functions and rights. The prologue's advisory
 * lock and SET LOCAL ROLE both end with the transaction, so the rest must run in that same
 * transaction to keep concurrent inits serialized and every object owned by brenvik_owner. Every
 * function except own_station is SECURITY DEFINER. own_station still checks session_user, which
 * SECURITY DEFINER leaves unchanged. kRights lets the station role execute those six functions and
 * nothing else, and gives viewers SELECT on every table.
 */
#include "registry/schema.h"

#include "registry/registry.h"

namespace registry::schema {

// Roles are the cluster's, not the database's: created only when missing. The owner role owns
// every object, so the functions run with its rights and never a superuser's.
const char* const kPrologue = R"sql(
SELECT pg_advisory_xact_lock(4242170601);
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'brenvik_owner') THEN
    CREATE ROLE brenvik_owner NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'brenvik_station') THEN
    CREATE ROLE brenvik_station NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'brenvik_viewer') THEN
    CREATE ROLE brenvik_viewer NOLOGIN;
  END IF;
  IF NOT pg_has_role(current_user, 'brenvik_owner', 'MEMBER') THEN
    EXECUTE format('GRANT brenvik_owner TO %I', current_user);
  END IF;
END
$$;
CREATE SCHEMA IF NOT EXISTS brenvik AUTHORIZATION brenvik_owner;
SET LOCAL ROLE brenvik_owner;
)sql";

// Runs after the prologue's SET LOCAL ROLE, so the table belongs to brenvik_owner. IF NOT EXISTS
// lets every init run this line, and a table that is already there keeps its rows. Step N of
// kMigrations brings version N-1 to N, so a stored version of N means the first N steps have run.
const char* const kVersionTable =
    "CREATE TABLE IF NOT EXISTS brenvik.schema_version (version integer NOT NULL);";

// Adds the signed shares of some runs (`shares`: rows of run_figure_terms) to the figures, one
// upsert per hour, station and slot.
#define BRENVIK_ADD_FIGURES(shares)                                                            \
  "INSERT INTO brenvik.run_figures AS f SELECT s.hour, s.station_id, s.slot, sum(s.runs), "    \
  "sum(s.module_ok), sum(s.finished), sum(s.failed_reset), sum(s.failed_identity), "           \
  "sum(s.failed_report), sum(s.failed_download), sum(s.cycle_ms), sum(s.cycles) FROM (" shares \
  ") s GROUP BY s.hour, s.station_id, s.slot ON CONFLICT (hour, station_id, slot) DO UPDATE "  \
  "SET runs = f.runs + EXCLUDED.runs, module_ok = f.module_ok + EXCLUDED.module_ok, "          \
  "finished = f.finished + EXCLUDED.finished, "                                                \
  "failed_reset = f.failed_reset + EXCLUDED.failed_reset, "                                    \
  "failed_identity = f.failed_identity + EXCLUDED.failed_identity, "                           \
  "failed_report = f.failed_report + EXCLUDED.failed_report, "                                 \
  "failed_download = f.failed_download + EXCLUDED.failed_download, "                           \
  "cycle_ms = f.cycle_ms + EXCLUDED.cycle_ms, cycles = f.cycles + EXCLUDED.cycles"

// Step 2 splices BRENVIK_ADD_FIGURES between raw literals by adjacent-literal concatenation, and
// the ';' after each splice ends its upsert. run_figure_terms reads exactly the eight columns that
// run_figures_changed compares, so any new input must be added to both. Example: a run with no
// failed stage and its report written changes from 'running' to 'MODULE OK' with duration_ms 900.
// The old row at -1 subtracts one run. The new row at +1 adds runs, module_ok, finished and cycles
// by one each, plus 900 to cycle_ms. Figure rows are only upserted, never deleted.
const char* const kMigrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE brenvik.stations (
  id bigserial PRIMARY KEY,
  site bigint NOT NULL,
  pc bigint NOT NULL,
  host text NOT NULL CHECK (length(host) <= 255),
  folder text NOT NULL CHECK (length(folder) <= 4096),
  owner_role name NOT NULL,
  first_seen timestamptz NOT NULL DEFAULT now(),
  last_seen timestamptz NOT NULL DEFAULT now(),
  UNIQUE (site, pc)
);
CREATE TABLE brenvik.serials (
  serial text PRIMARY KEY CHECK (length(serial) BETWEEN 1 AND 64),
  station_id bigint NOT NULL REFERENCES brenvik.stations,
  slot text NOT NULL DEFAULT '' CHECK (length(slot) <= 32),
  run_id bigint,
  reserved_at timestamptz NOT NULL DEFAULT now(),
  state text NOT NULL DEFAULT 'reserved'
    CHECK (state IN ('reserved', 'stored', 'not stored', 'unknown')),
  settled_at timestamptz
);
CREATE TABLE brenvik.runs (
  station_id bigint NOT NULL REFERENCES brenvik.stations,
  journal_id bigint NOT NULL,
  started_at text NOT NULL,
  finished_at text,
  duration_ms bigint,
  outcome text NOT NULL,
  failed_stage text,
  driver_result text,
  site bigint,
  pc bigint,
  serial text,
  serial_source text,
  counter_before bigint,
  counter_after bigint,
  report_written boolean NOT NULL DEFAULT false,
  identity_written boolean NOT NULL DEFAULT false,
  image_path text,
  image_bytes bigint,
  image_sha256 text,
  blocks_acknowledged bigint NOT NULL DEFAULT 0,
  reset_ms bigint,
  identity_ms bigint,
  download_ms bigint,
  slot text,
  pid bigint,
  shipped_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station_id, journal_id)
);
CREATE INDEX runs_by_serial ON brenvik.runs (serial) WHERE identity_written;
CREATE TABLE brenvik.startups (
  station_id bigint NOT NULL REFERENCES brenvik.stations,
  journal_id bigint NOT NULL,
  at text NOT NULL,
  settings_path text,
  image_path text,
  image_bytes bigint,
  checksum_expected bigint,
  checksum_found bigint,
  outcome text NOT NULL,
  shipped_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station_id, journal_id)
);
CREATE TABLE brenvik.live (
  station_id bigint NOT NULL REFERENCES brenvik.stations,
  slot text NOT NULL,
  state text NOT NULL CHECK (state IN ('idle', 'working')),
  stage text,
  blocks bigint NOT NULL DEFAULT 0,
  last_outcome text,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station_id, slot)
);
CREATE TABLE brenvik.incidents (
  id bigserial PRIMARY KEY,
  at timestamptz NOT NULL DEFAULT now(),
  kind text NOT NULL,
  station_id bigint REFERENCES brenvik.stations,
  subject text NOT NULL,
  detail text NOT NULL
);
)sql",
    // 1 -> 2: the dashboard's reads. A run id of the registry's own, for paging across stations;
    // the indexes of its filters; and the figures per hour, station and slot kept by a trigger as
    // runs arrive and change, so that a reader sums a few rows per hour instead of every run.
    // The figures count as the journal's run_figures does (the identity's stages are those of
    // the station's statistics).
    R"sql(
ALTER TABLE brenvik.runs ADD COLUMN id bigint GENERATED ALWAYS AS IDENTITY;
CREATE UNIQUE INDEX runs_by_id ON brenvik.runs (id);
CREATE INDEX runs_by_station ON brenvik.runs (station_id, id);
CREATE INDEX runs_by_slot ON brenvik.runs (station_id, (coalesce(slot, '')), id);
CREATE INDEX runs_by_outcome ON brenvik.runs (outcome, id);
CREATE INDEX runs_by_any_serial ON brenvik.runs (serial, id);
CREATE INDEX runs_by_start ON brenvik.runs (started_at);
CREATE TABLE brenvik.run_figures (
  hour text NOT NULL,
  station_id bigint NOT NULL,
  slot text NOT NULL,
  runs bigint NOT NULL,
  module_ok bigint NOT NULL,
  finished bigint NOT NULL,
  failed_reset bigint NOT NULL,
  failed_identity bigint NOT NULL,
  failed_report bigint NOT NULL,
  failed_download bigint NOT NULL,
  cycle_ms bigint NOT NULL,
  cycles bigint NOT NULL,
  PRIMARY KEY (hour, station_id, slot)
);
CREATE INDEX run_figures_by_station ON brenvik.run_figures (station_id, slot, hour);
-- One run's share of its hour's figures, signed: +1 as it comes, -1 as it goes.
CREATE FUNCTION brenvik.run_figure_terms(r brenvik.runs, sign integer)
RETURNS TABLE (hour text, station_id bigint, slot text, runs bigint, module_ok bigint,
               finished bigint, failed_reset bigint, failed_identity bigint,
               failed_report bigint, failed_download bigint, cycle_ms bigint, cycles bigint)
LANGUAGE sql IMMUTABLE AS $$
  SELECT substr(r.started_at, 1, 13), r.station_id, coalesce(r.slot, ''), sign::bigint,
         sign * (r.outcome = 'MODULE OK')::int,
         sign * (r.outcome <> 'running')::int,
         sign * (coalesce(r.failed_stage, '') = 'reset')::int,
         sign * (coalesce(r.failed_stage, '') IN ('identity', 'settings', 'duplicate',
                                                  'guard'))::int,
         sign * (NOT r.report_written AND coalesce(r.serial, '') <> ''
                 AND r.outcome <> 'running')::int,
         sign * (coalesce(r.failed_stage, '') = 'download')::int,
         sign * CASE WHEN r.outcome NOT IN ('running', 'interrupted')
                     THEN coalesce(r.duration_ms, 0) ELSE 0 END,
         sign * (r.outcome NOT IN ('running', 'interrupted') AND r.duration_ms IS NOT NULL)::int
$$;
-- Kept row by row: a station ships one run per statement, and a run shipped again unchanged
-- (its answer was lost) fires nothing.
CREATE FUNCTION brenvik.run_figures_kept() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    )sql" BRENVIK_ADD_FIGURES("SELECT t.* FROM brenvik.run_figure_terms(OLD, -1) t") R"sql(;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    )sql" BRENVIK_ADD_FIGURES("SELECT t.* FROM brenvik.run_figure_terms(NEW, 1) t") R"sql(;
  END IF;
  RETURN NULL;
END
$$;
CREATE TRIGGER run_figures_kept AFTER INSERT OR DELETE ON brenvik.runs
  FOR EACH ROW EXECUTE FUNCTION brenvik.run_figures_kept();
CREATE TRIGGER run_figures_changed AFTER UPDATE ON brenvik.runs FOR EACH ROW
  WHEN ((OLD.station_id, OLD.started_at, OLD.slot, OLD.outcome, OLD.failed_stage,
         OLD.report_written, OLD.serial, OLD.duration_ms)
        IS DISTINCT FROM
        (NEW.station_id, NEW.started_at, NEW.slot, NEW.outcome, NEW.failed_stage,
         NEW.report_written, NEW.serial, NEW.duration_ms))
  EXECUTE FUNCTION brenvik.run_figures_kept();
-- The runs already there.
)sql" BRENVIK_ADD_FIGURES(
        "SELECT t.* FROM brenvik.runs r, brenvik.run_figure_terms(r, 1) t") R"sql(;
)sql",
};
// Counted from the array itself, so appending a step raises it with no other edit here.
const int kSteps = sizeof kMigrations / sizeof kMigrations[0];
// Ties the step count to kSchemaVersion at compile time: appending a step without raising the
// version, or raising the version without a step, stops the build.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion,
              "one migration step per schema version");

// CREATE OR REPLACE cannot change a function's parameters or result columns: such a change
// drops the old function in a new migration step first.
// Every function a station may call checks that the login (session_user) owns the station it
// names; a station learns nothing of another one but where and when a serial it asks for was
// given.
const char* const kFunctions = R"sql(
CREATE OR REPLACE FUNCTION brenvik.own_station(p_station bigint) RETURNS void
LANGUAGE plpgsql SET search_path = brenvik, pg_temp AS $$
BEGIN
  PERFORM 1 FROM stations WHERE id = p_station AND owner_role = session_user;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'station % is not this login''s station', p_station USING ERRCODE = '42501';
  END IF;
  -- Last seen to within ten seconds: no row update (and no WAL) on every call.
  UPDATE stations SET last_seen = now()
   WHERE id = p_station AND last_seen < now() - interval '10 seconds';
END
$$;

CREATE OR REPLACE FUNCTION brenvik.claim_station(p_site bigint, p_pc bigint, p_host text,
                                                 p_folder text)
RETURNS TABLE (o_result text, o_station bigint, o_host text, o_folder text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = brenvik, pg_temp AS $$
DECLARE
  r stations%ROWTYPE;
BEGIN
  IF p_host IS NULL OR p_folder IS NULL THEN
    RAISE EXCEPTION 'a claim names its host and folder' USING ERRCODE = '22023';
  END IF;
  INSERT INTO stations AS s (site, pc, host, folder, owner_role)
  VALUES (p_site, p_pc, p_host, p_folder, session_user)
  ON CONFLICT (site, pc) DO UPDATE
    SET host = EXCLUDED.host, folder = EXCLUDED.folder, last_seen = now()
    WHERE s.owner_role = session_user
  RETURNING s.* INTO r;
  IF FOUND THEN
    RETURN QUERY SELECT 'claimed'::text, r.id, r.host, r.folder;
    RETURN;
  END IF;
  SELECT * INTO r FROM stations s WHERE s.site = p_site AND s.pc = p_pc;
  INSERT INTO incidents (kind, station_id, subject, detail)
  VALUES ('pair claimed twice', r.id, format('site %s pc %s', p_site, p_pc),
          format('refused %s:%s (login %s); held by %s:%s (login %s)', p_host, p_folder,
                 session_user, r.host, r.folder, r.owner_role));
  RETURN QUERY SELECT 'held'::text, 0::bigint, r.host, r.folder;
END
$$;

CREATE OR REPLACE FUNCTION brenvik.reserve_serial(p_station bigint, p_serial text, p_slot text,
                                                  p_run bigint, p_queued boolean)
RETURNS TABLE (o_result text, o_host text, o_folder text, o_slot text, o_at text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = brenvik, pg_temp AS $$
DECLARE
  s_station bigint;
  s_slot text;
  s_run bigint;
  s_at timestamptz;
  s_host text;
  s_folder text;
BEGIN
  PERFORM own_station(p_station);
  IF p_serial IS NULL OR p_serial = '' THEN
    RAISE EXCEPTION 'an empty serial cannot be reserved' USING ERRCODE = '22023';
  END IF;
  INSERT INTO serials (serial, station_id, slot, run_id)
  VALUES (p_serial, p_station, coalesce(p_slot, ''), p_run)
  ON CONFLICT (serial) DO NOTHING;
  IF FOUND THEN
    RETURN QUERY SELECT 'reserved'::text, NULL::text, NULL::text, NULL::text, NULL::text;
    RETURN;
  END IF;
  SELECT s.station_id, s.slot, s.run_id, s.reserved_at, st.host, st.folder
    INTO s_station, s_slot, s_run, s_at, s_host, s_folder
    FROM serials s JOIN stations st ON st.id = s.station_id WHERE s.serial = p_serial;
  -- The same reservation asked again (its answer was lost on the way) is granted again.
  IF s_station = p_station AND s_slot = coalesce(p_slot, '') AND s_run IS NOT DISTINCT FROM p_run
  THEN
    RETURN QUERY SELECT 'reserved'::text, NULL::text, NULL::text, NULL::text, NULL::text;
    RETURN;
  END IF;
  INSERT INTO incidents (kind, station_id, subject, detail)
  VALUES (CASE WHEN p_queued THEN 'queued serial given elsewhere' ELSE 'serial refused' END,
          p_station, p_serial,
          format('asked by station %s slot %s run %s; given to %s:%s slot %s at %s', p_station,
                 p_slot, p_run, s_host, s_folder, s_slot, s_at));
  RETURN QUERY SELECT 'given'::text, s_host, s_folder, s_slot,
                      to_char(s_at, 'YYYY-MM-DD"T"HH24:MI:SSOF');
END
$$;

CREATE OR REPLACE FUNCTION brenvik.settle_serial(p_station bigint, p_serial text, p_state text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = brenvik, pg_temp AS $$
BEGIN
  PERFORM own_station(p_station);
  IF p_state IS NULL OR p_state NOT IN ('stored', 'not stored', 'unknown') THEN
    RAISE EXCEPTION 'a serial settles as stored, not stored or unknown' USING ERRCODE = '22023';
  END IF;
  UPDATE serials SET state = p_state, settled_at = now()
   WHERE serial = p_serial AND station_id = p_station;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'serial % is not reserved by station %', p_serial, p_station
      USING ERRCODE = '42501';
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION brenvik.ship_run(
  p_station bigint, p_journal_id bigint, p_started_at text, p_finished_at text,
  p_duration_ms bigint, p_outcome text, p_failed_stage text, p_driver_result text, p_site bigint,
  p_pc bigint, p_serial text, p_serial_source text, p_counter_before bigint,
  p_counter_after bigint, p_report_written boolean, p_identity_written boolean,
  p_image_path text, p_image_bytes bigint, p_image_sha256 text, p_blocks bigint,
  p_reset_ms bigint, p_identity_ms bigint, p_download_ms bigint, p_slot text, p_pid bigint)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = brenvik, pg_temp AS $$
BEGIN
  PERFORM own_station(p_station);
  INSERT INTO runs AS r (station_id, journal_id, started_at, finished_at, duration_ms, outcome,
                         failed_stage, driver_result, site, pc, serial, serial_source,
                         counter_before, counter_after, report_written, identity_written,
                         image_path, image_bytes, image_sha256, blocks_acknowledged, reset_ms,
                         identity_ms, download_ms, slot, pid)
  VALUES (p_station, p_journal_id, p_started_at, p_finished_at, p_duration_ms, p_outcome,
          p_failed_stage, p_driver_result, p_site, p_pc, p_serial, p_serial_source,
          p_counter_before, p_counter_after, p_report_written, p_identity_written, p_image_path,
          p_image_bytes, p_image_sha256, p_blocks, p_reset_ms, p_identity_ms, p_download_ms,
          p_slot, p_pid)
  ON CONFLICT (station_id, journal_id) DO UPDATE SET
    started_at = EXCLUDED.started_at, finished_at = EXCLUDED.finished_at,
    duration_ms = EXCLUDED.duration_ms, outcome = EXCLUDED.outcome,
    failed_stage = EXCLUDED.failed_stage, driver_result = EXCLUDED.driver_result,
    site = EXCLUDED.site, pc = EXCLUDED.pc, serial = EXCLUDED.serial,
    serial_source = EXCLUDED.serial_source, counter_before = EXCLUDED.counter_before,
    counter_after = EXCLUDED.counter_after, report_written = EXCLUDED.report_written,
    identity_written = EXCLUDED.identity_written, image_path = EXCLUDED.image_path,
    image_bytes = EXCLUDED.image_bytes, image_sha256 = EXCLUDED.image_sha256,
    blocks_acknowledged = EXCLUDED.blocks_acknowledged, reset_ms = EXCLUDED.reset_ms,
    identity_ms = EXCLUDED.identity_ms, download_ms = EXCLUDED.download_ms,
    slot = EXCLUDED.slot, pid = EXCLUDED.pid, shipped_at = now();
END
$$;

CREATE OR REPLACE FUNCTION brenvik.ship_startup(
  p_station bigint, p_journal_id bigint, p_at text, p_settings_path text, p_image_path text,
  p_image_bytes bigint, p_checksum_expected bigint, p_checksum_found bigint, p_outcome text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = brenvik, pg_temp AS $$
BEGIN
  PERFORM own_station(p_station);
  INSERT INTO startups AS s (station_id, journal_id, at, settings_path, image_path, image_bytes,
                             checksum_expected, checksum_found, outcome)
  VALUES (p_station, p_journal_id, p_at, p_settings_path, p_image_path, p_image_bytes,
          p_checksum_expected, p_checksum_found, p_outcome)
  ON CONFLICT (station_id, journal_id) DO UPDATE SET
    at = EXCLUDED.at, settings_path = EXCLUDED.settings_path, image_path = EXCLUDED.image_path,
    image_bytes = EXCLUDED.image_bytes, checksum_expected = EXCLUDED.checksum_expected,
    checksum_found = EXCLUDED.checksum_found, outcome = EXCLUDED.outcome, shipped_at = now();
END
$$;

CREATE OR REPLACE FUNCTION brenvik.report_live(p_station bigint, p_slot text, p_state text,
                                               p_stage text, p_blocks bigint,
                                               p_last_outcome text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = brenvik, pg_temp AS $$
BEGIN
  PERFORM own_station(p_station);
  INSERT INTO live AS l (station_id, slot, state, stage, blocks, last_outcome)
  VALUES (p_station, coalesce(p_slot, ''), p_state, p_stage, coalesce(p_blocks, 0),
          p_last_outcome)
  ON CONFLICT (station_id, slot) DO UPDATE SET
    state = EXCLUDED.state, stage = EXCLUDED.stage, blocks = EXCLUDED.blocks,
    last_outcome = EXCLUDED.last_outcome, updated_at = now();
  PERFORM pg_notify('brenvik_live', json_build_object(
    'station', p_station, 'slot', coalesce(p_slot, ''), 'state', p_state, 'stage', p_stage,
    'blocks', coalesce(p_blocks, 0), 'last_outcome', p_last_outcome)::text);
END
$$;
)sql";

// Stations may only call the functions; viewers may only read; nobody else anything.
const char* const kRights = R"sql(
REVOKE ALL ON SCHEMA brenvik FROM PUBLIC;
GRANT USAGE ON SCHEMA brenvik TO brenvik_station, brenvik_viewer;
REVOKE ALL ON ALL TABLES IN SCHEMA brenvik FROM PUBLIC, brenvik_station, brenvik_viewer;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA brenvik FROM PUBLIC, brenvik_station, brenvik_viewer;
GRANT SELECT ON ALL TABLES IN SCHEMA brenvik TO brenvik_viewer;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA brenvik FROM PUBLIC, brenvik_station, brenvik_viewer;
GRANT EXECUTE ON FUNCTION
  brenvik.claim_station(bigint, bigint, text, text),
  brenvik.reserve_serial(bigint, text, text, bigint, boolean),
  brenvik.settle_serial(bigint, text, text),
  brenvik.ship_run(bigint, bigint, text, text, bigint, text, text, text, bigint, bigint, text,
                   text, bigint, bigint, boolean, boolean, text, bigint, text, bigint, bigint,
                   bigint, bigint, text, bigint),
  brenvik.ship_startup(bigint, bigint, text, text, text, bigint, bigint, bigint, text),
  brenvik.report_live(bigint, text, text, text, bigint, text)
TO brenvik_station;
)sql";

}  // namespace registry::schema
