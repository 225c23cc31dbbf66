#include "db/records.h"

#include <cstring>

#include "common/layout.h"

namespace qor::db {

namespace {

constexpr std::uint16_t I32 = 1, TXT = 4, ID = 5;

// Builds one version's field list; positions follow the field numbers
// unless a field names its own.
struct Fields {
    std::vector<FieldLayout> list;
    Fields& i32(const char* n) { return add(n, I32, 4); }
    Fields& id(const char* n) { return add(n, ID, 4); }
    Fields& text(const char* n, std::uint16_t len) { return add(n, TXT, len); }
    Fields& words(const char* n, int count) {
        for (int i = 0; i < count; ++i) i32(n);
        return *this;
    }
    Fields& add(const char* n, std::uint16_t type, std::uint16_t len) {
        list.push_back({n, type, len, static_cast<std::uint16_t>(list.size())});
        return *this;
    }
    // The next field keeps the position of a field of another version.
    Fields& at(std::uint16_t position) {
        list.back().position = position;
        return *this;
    }
};

// The include and exclude chunks of backup and restore definitions.
std::vector<FieldLayout> chunk_fields() {
    Fields chunk;
    chunk.i32("offset").i32("owner number").text("text", 80);
    return chunk.list;
}

void add_device_records(std::vector<RecordLayout>& t) {
    // Device (6): version 1 is what the definition screen writes, version 2
    // the short form that lists read.
    Fields dev;
    dev.i32("device type").i32("rewind flag").i32("buffer size").i32("block size").i32("capacity")
        .i32("word 5").i32("word 6").i32("word 7").i32("changer kind").i32("slots").i32("word 10")
        .id("device id").i32("word 12").i32("changer model").i32("drives").i32("word 15").i32("word 16")
        .text("device name", 32).text("device path", 32).text("text", 32).text("host", 34)
        .text("changer path", 32).text("drive 2 path", 32).text("drive 3 path", 32).text("drive 4 path", 32);
    t.push_back({6, 1, "device_rec", dev.list, {{7, "device name", {17}}, {18, "device id", {11}}}});
    Fields dev2;
    dev2.i32("device type").at(0).id("device id").at(11).i32("changer model").at(13).text("device name", 32).at(17)
        .text("device path", 32).at(18).text("host", 34).at(20);
    // Keys given in the short form are read by its own key parts.
    t.push_back({6, 2, "device_rec", dev2.list, {{7, "device name", {3}}, {18, "device id", {1}}}});
}

void add_backup_definition_records(std::vector<RecordLayout>& t) {
    // Backup definition (8) and its include (10), exclude (12) and switch
    // (14) chunks.  Version 2 is the short form the privilege checks and the
    // definition lists read.
    Fields bd;
    bd.words("permission", 3).i32("device id").i32("device sub-number").id("definition number").i32("pool id")
        .i32("backup kind").i32("base definition").i32("own runs flag").text("name", 32).text("owner", 32)
        .text("group", 32).text("device name", 1024).text("device host", 34);
    // Names, devices and pools are shared by several definitions: the
    // definition number keeps their keys apart.
    t.push_back({8, 0, "backup_def_rec", bd.list,
                 {{9, "definition name", {10, 5}}, {19, "definition device", {3, 5}}, {20, "definition number", {5}},
                  {55, "definition pool", {6, 5}}}});
    Fields bd2;
    bd2.i32("permission").at(0).i32("permission").at(1).i32("permission").at(2).id("definition number").at(5)
        .i32("backup kind").at(7).text("name", 32).at(10).text("owner", 32).at(11).text("group", 32).at(12);
    t.push_back({8, 2, "backup_def_rec", bd2.list, {{9, "definition name", {5, 3}}, {20, "definition number", {3}}}});
    t.push_back({10, 0, "backup_include_rec", chunk_fields(), {{11, "definition include", {1, 0}}}});
    t.push_back({12, 0, "backup_exclude_rec", chunk_fields(), {{13, "definition exclude", {1, 0}}}});
    Fields bsw;
    bsw.i32("value index").i32("switch code").i32("definition number").text("value", 256);
    t.push_back({14, 0, "backup_switch_rec", bsw.list, {{15, "definition switch", {2, 1, 0}}}});
}

void add_schedule_records(std::vector<RecordLayout>& t) {
    // Schedule (21), schedule time (24), last run (26), holiday (28).
    Fields sch;
    sch.i32("cycle kind").i32("weekend rule").i32("holiday rule").i32("cycle length").i32("year")
        .i32("overflow rule").id("schedule id").i32("hold flag").text("start date", 9).text("name", 32);
    t.push_back({21, 1, "schedule_rec", sch.list, {{22, "schedule name", {9}}, {23, "schedule id", {6}}}});
    Fields st;
    st.i32("schedule id").i32("period").i32("day").i32("order").i32("job id").i32("extra").i32("dependency")
        .text("time", 6);
    // Rows of one schedule share the id: the rest of the key keeps them apart.
    t.push_back({24, 1, "schedule_time_rec", st.list, {{25, "schedule time", {0, 1, 2, 7, 3}}}});
    Fields lr;
    lr.i32("key").i32("time");
    t.push_back({26, 0, "lastrun_rec", lr.list, {{27, "lastrun key", {0}}}});
    Fields hol;
    hol.i32("year").i32("month").i32("day");
    t.push_back({28, 0, "holiday_rec", hol.list, {{29, "holiday", {0, 1, 2}}}});
}

void add_job_records(std::vector<RecordLayout>& t) {
    // Job (30) and job switch (41).
    Fields job;
    job.id("job id").words("access mode", 3).i32("device id").i32("first tape file").i32("launcher word")
        .i32("originating run id").i32("start time").i32("job state").words("run counter", 17).i32("pool id")
        .i32("job kind").i32("word 29").i32("expiry time").i32("word 31").text("launcher text", 32)
        .text("user name", 32).text("group name", 32).text("device name", 1024).text("host", 34)
        .text("request text", 512).words("tail word", 8);
    // Index 32 finds the runs of a definition (or of a source run), 43 lists
    // every job, 66 the pending ones soonest first.
    t.push_back({30, 1, "job_rec", job.list,
                 {{31, "job id", {0}}, {32, "job definition", {6, 0}}, {43, "every job", {0}},
                  {66, "pending jobs", {29, 8, 0}}}});
    // Version 2: the short form of the answer popup and the scheduler.
    Fields job2;
    job2.id("job id").words("access mode", 3).i32("device id").i32("first tape file").i32("launcher word")
        .i32("originating run id").i32("start time").i32("job state").words("run counter", 6).i32("pool id").at(27)
        .i32("job kind").at(28).i32("word 29").at(29).i32("expiry time").at(30).i32("word 31").at(31)
        .text("user name", 32).at(33).text("group name", 32).at(34).text("device name", 1024).at(35)
        .text("host", 34).at(36);
    t.push_back({30, 2, "job_rec", job2.list,
                 {{31, "job id", {0}}, {32, "job definition", {6, 0}}, {43, "every job", {0}},
                  {66, "pending jobs", {18, 8, 0}}}});
    // Version 3: the monitors' form, the run's state and statistics words.
    Fields job3;
    job3.id("job id").at(0).i32("originating run id").at(7).i32("start time").at(8).i32("job state").at(9);
    for (std::uint16_t w = 10; w <= 26; ++w) job3.i32("run counter").at(w);
    job3.i32("job kind").at(28).i32("word 29").at(29).i32("expiry time").at(30).i32("word 31").at(31)
        .text("launcher text", 32).at(32).text("user name", 32).at(33).text("request text", 512).at(37);
    for (std::uint16_t w = 38; w <= 45; ++w) job3.i32("tail word").at(w);
    t.push_back({30, 3, "job_rec", job3.list, {{31, "job id", {0}}, {43, "every job", {0}}}});
    // Include (37) and exclude (39) chunks of a restore definition.
    t.push_back({37, 0, "job_include_rec", chunk_fields(), {{38, "job include", {1, 0}}}});
    t.push_back({39, 0, "job_exclude_rec", chunk_fields(), {{40, "job exclude", {1, 0}}}});
    Fields jsw;
    jsw.i32("value index").i32("switch code").i32("job id").text("value", 256);
    t.push_back({41, 0, "job_switch_rec", jsw.list, {{42, "job switch", {2, 1, 0}}}});
}

void add_pool_and_volume_records(std::vector<RecordLayout>& t) {
    // Pool (44), volume (47), volume use (53).
    Fields pool;
    pool.id("pool id").i32("pool flag").i32("media type").i32("maximum uses").i32("count field")
        .i32("automatic field").text("pool name", 21).text("volume text", 16).text("second text", 16)
        .text("third text", 32).text("name prefix", 7);
    // Pools are tied to devices by their media type: index 70 finds the
    // pools of one kind of device.
    t.push_back({44, 0, "pool_rec", pool.list,
                 {{45, "pool id", {0}}, {46, "pool name", {6}}, {70, "pool media", {2, 0}}}});
    Fields vol;
    vol.id("volume id").i32("pool id").i32("device type").i32("capacity rest").i32("capacity millions")
        .i32("use count").i32("maximum uses").i32("remaining rest").i32("remaining millions").i32("next tape file")
        .i32("expiry time").i32("stacker slot").i32("job mark").text("volume name", 15).text("pool text", 15)
        .text("changer text", 15).text("bar code", 9);
    // A pool holds many volumes: its index carries the volume id as well, so
    // that a search by the pool id alone finds them all.
    t.push_back({47, 1, "volume_rec", vol.list,
                 {{48, "volume id", {0}}, {49, "volume pool", {1, 0}}, {50, "volume name", {13, 1}},
                  {71, "volume bar code", {16, 0}}, {72, "volume slot", {11, 0}}}});
    Fields vu;
    vu.i32("job id").i32("volume id").i32("sequence");
    t.push_back({53, 1, "volume_use_rec", vu.list, {{51, "volume use", {1, 0}}, {69, "job volumes", {0, 2}}}});
}

void add_reservation_and_service_records(std::vector<RecordLayout>& t) {
    // Volumes (57) and devices (59) set aside for a job before it runs.
    Fields jv;
    jv.i32("word 0").i32("job id").i32("volume id");
    t.push_back({57, 0, "job_volume_rec", jv.list, {{58, "job volume", {1, 2}}}});
    Fields jp;
    jp.i32("word 0").i32("job id").i32("device id");
    t.push_back({59, 0, "job_premount_rec", jp.list, {{60, "job premount", {1, 2}}}});

    // Administration (56).
    Fields adm;
    adm.i32("key").i32("date order").words("class mode", 6);
    for (int k = 0; k < 6; ++k) adm.text("class owner", 32);
    for (int k = 0; k < 6; ++k) adm.text("class group", 32);
    t.push_back({kAdminRecType, 0, "admin_rec", adm.list, {{kAdminIndex, "admin key", {0}}}});

    // Scheduler (61), script (67).
    Fields sd;
    sd.i32("key").i32("pid").text("host", 34);
    t.push_back({61, 0, "scheduler_rec", sd.list, {{62, "scheduler key", {0}}}});
    Fields scr;
    scr.id("script id").i32("last run date").i32("status").text("command", 1024);
    t.push_back({67, 1, "script_rec", scr.list, {{68, "script id", {0}}}});
}

std::vector<RecordLayout> build() {
    std::vector<RecordLayout> t;
    add_device_records(t);
    add_backup_definition_records(t);
    add_schedule_records(t);
    add_job_records(t);
    add_pool_and_volume_records(t);
    add_reservation_and_service_records(t);
    return t;
}

}  // namespace

int RecordLayout::length() const {
    int n = 0;
    for (const auto& f : fields) n += f.length;
    return n;
}

int RecordLayout::offset(int field) const {
    int n = 0;
    for (int i = 0; i < field && i < static_cast<int>(fields.size()); ++i) n += fields[static_cast<std::size_t>(i)].length;
    return n;
}

const std::vector<RecordLayout>& application_records() {
    static const std::vector<RecordLayout> table = build();
    return table;
}

int latest_version(int rectype) {
    // The first version listed is the one records are stored in.
    for (const auto& r : application_records())
        if (r.rectype == rectype) return r.version;
    return -1;
}

const RecordLayout* find_layout(int rectype, int version) {
    for (const auto& r : application_records())
        if (r.rectype == rectype && r.version == version) return &r;
    return nullptr;
}

DictionaryRecords dictionary_records() {
    DictionaryRecords d;
    int last_type = -1;
    for (const auto& r : application_records()) {
        auto rt = static_cast<std::uint8_t>(r.rectype), ver = static_cast<std::uint8_t>(r.version);
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            const FieldLayout& f = r.fields[i];
            std::vector<std::uint8_t> b(40, 0);
            b[0] = rt;
            b[1] = ver;
            b[2] = static_cast<std::uint8_t>(i);
            b[3] = f.kind;
            layout::put_be16(&b[4], f.type);
            layout::put_be16(&b[6], f.length);
            layout::Text{8, 30}.set(b.data(), f.name);
            layout::put_be16(&b[38], f.position);
            d.fields.push_back(std::move(b));
        }
        for (const auto& x : r.indexes) {
            for (std::size_t part = 0; part < x.fields.size(); ++part) {
                std::vector<std::uint8_t> b(38, 0);
                b[0] = rt;
                b[1] = ver;
                b[2] = static_cast<std::uint8_t>(x.fields[part]);
                b[3] = static_cast<std::uint8_t>(part);
                layout::put_be16(&b[4], static_cast<std::uint16_t>(x.number));
                layout::Text{6, 30}.set(b.data(), x.name);
                b[36] = static_cast<std::uint8_t>(x.fields[part]);
                d.index_parts.push_back(std::move(b));
            }
        }
        if (r.rectype != last_type) {
            d.rectypes.push_back({rt, static_cast<std::uint8_t>(latest_version(r.rectype))});
            last_type = r.rectype;
        }
    }
    return d;
}

std::vector<std::uint8_t> initial_admin_record() {
    const RecordLayout* a = find_layout(kAdminRecType, 0);
    std::vector<std::uint8_t> b(static_cast<std::size_t>(a->length()), 0);
    layout::put_bei32(&b[4], 1);  // month/day/year
    for (int k = 0; k < 6; ++k) {
        layout::put_bei32(&b[static_cast<std::size_t>(8 + 4 * k)], 0770);
        layout::Text{static_cast<std::size_t>(32 + 32 * k), 32}.set(b.data(), "root");
        layout::Text{static_cast<std::size_t>(224 + 32 * k), 32}.set(b.data(), "root");
    }
    return b;
}

}  // namespace qor::db
