// The PostgreSQL store against a real, throwaway server: what a password in
// the URL shows, how an absent server fails, centers that start and write at
// once, a removal that reaches the other centers, and an outage.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "pg_server.h"
#include "rc_pg_conn.h"
#include "rc_pg_store.h"
#include "rc_record_format.h"
#include "rcenter_test_util.h"

namespace {

using rctest::MakeInfo;

const uint32 kTimeoutMs = 3000;

using rctest::Report;
using rctest::Sent;

std::vector<ERcStored> Commit(CRcStore& store, const std::vector<std::pair<Sent, sint64> >& reports, int* rc = nullptr,
                              std::string* error = nullptr) {
    rc_store_batch_t batch;
    for (const auto& r : reports) batch.Reports.push_back(rc_store_report_t{r.first.res, r.first.where, r.second});
    std::vector<rc_report_outcome_t> outcomes;
    std::string err;
    int iRet = store.Commit(batch, outcomes, err);
    if (error != nullptr) *error = err;
    if (rc != nullptr) {
        *rc = iRet;
    } else {
        EXPECT_EQ(iRet, 0) << err;
    }
    std::vector<ERcStored> results;
    for (const rc_report_outcome_t& o : outcomes) {
        EXPECT_EQ(o.Errno, 0) << o.Error;
        results.push_back(o.Stored);
    }
    return results;
}

class RcPg : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()) << m_server.Error(); }
    std::string Url() const { return m_server.ConnString(); }
    zqtest::PgServer m_server;
};

long MsSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

TEST(RcPgUrl, APasswordInAnyFormIsMaskedAndPathsAreNotUrls) {
    EXPECT_EQ(rc_pg_mask("postgresql://zq:s3cret@db.example:5432/rc?sslmode=require&password=other"),
              "postgresql://zq:***@db.example:5432/rc?sslmode=require&password=***");
    EXPECT_EQ(rc_pg_mask("postgres://zq@db/rc"), "postgres://zq@db/rc");
    EXPECT_EQ(rc_pg_mask("host=db password='it\\'s a secret' dbname=rc"), "host=db password=*** dbname=rc");
    EXPECT_EQ(rc_pg_mask("host=db password = plain user=zq"), "host=db password = *** user=zq");
    // What does not parse is not shown: it may hold the password.
    EXPECT_EQ(rc_pg_mask("host=db oops s3cret"), "host=db ...");
    EXPECT_TRUE(rc_pg_is_url("postgresql://db/rc"));
    EXPECT_TRUE(rc_pg_is_url("host=/tmp dbname=rc"));
    EXPECT_FALSE(rc_pg_is_url("./data/rcenter.db"));
    EXPECT_FALSE(rc_pg_is_url("/srv/a=b/rcenter.db"));
}

TEST(RcPgConn, NoServerAtTheAddressFailsWithTheSystemsErrnoAtOnce) {
    zqtest::TempDir dir;
    CRcPgConn conn;
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.Connect("postgresql://zq:hidden@127.0.0.1:" + std::to_string(zqtest::RefusedPort()) + "/rc",
                           kTimeoutMs, err),
              ECONNREFUSED)
        << err;
    EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
    // No socket file: nobody listens there (and no record is missing).
    EXPECT_EQ(conn.Connect("host=" + dir.path() + " port=5432 dbname=rc", kTimeoutMs, err), ECONNREFUSED) << err;
    EXPECT_LT(MsSince(t0), static_cast<long>(kTimeoutMs));
    EXPECT_FALSE(conn.IsOpen());
}

TEST_F(RcPg, CentersStartedAtOnceMakeOneSchemaAndANewerOneIsRefused) {
    const int kCenters = 4;
    std::vector<std::string> ids(kCenters);
    std::vector<int> errs(kCenters, -1);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kCenters; ++i)
            threads.emplace_back([&, i]() {
                CRcPgStore store(Url(), 20000);
                std::string err;
                errs[i] = store.Open(RC_STORE_WRITE, err);
                ids[i] = store.GetIdentity().Id;
            });
        for (auto& t : threads) t.join();
    }
    for (int i = 0; i < kCenters; ++i) {
        EXPECT_EQ(errs[i], 0);
        EXPECT_EQ(ids[i], ids[0]);
    }
    EXPECT_EQ(ids[0].size(), 32u);

    ASSERT_TRUE(m_server.Sql("UPDATE zq_rc_meta SET value = '99' WHERE key = 'schema_version'")) << m_server.Error();
    for (ERcStoreMode mode : {RC_STORE_WRITE, RC_STORE_READ}) {
        CRcPgStore store(Url(), kTimeoutMs);
        std::string err;
        EXPECT_EQ(store.Open(mode, err), ENOTSUP) << err;
    }
    std::string out;
    ASSERT_TRUE(m_server.Sql("SELECT value FROM zq_rc_meta WHERE key = 'schema_version'", &out));
    EXPECT_EQ(out, "99\n");
}

TEST_F(RcPg, TwoCentersRacingOnTheSameReportsStoreEachOnceAndAcceptEachOnce) {
    // 100 files, each from three URLs: 300 reports, sent by four writers on
    // each of two connections, every writer in its own order and batches.
    const int kFiles = 100;
    std::vector<Sent> reports;
    for (int f = 0; f < kFiles; ++f)
        for (int u = 0; u < 3; ++u) reports.push_back(Report(f + 1, "http://m" + std::to_string(u) + ".example/x"));
    const int kWriters = 8;
    std::vector<std::vector<std::pair<size_t, ERcStored> > > outcomes(kWriters);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w]() {
            CRcPgStore store(Url(), 20000);
            std::string err;
            if (store.Open(RC_STORE_WRITE, err) != 0) {
                ++failures;
                return;
            }
            size_t batch = 7 + w * 5;
            for (size_t at = 0; at < reports.size(); at += batch) {
                std::vector<size_t> sent;
                std::vector<std::pair<Sent, sint64> > items;
                for (size_t k = at; k < std::min(reports.size(), at + batch); ++k) {
                    size_t i = (w % 2 == 0) ? k : reports.size() - 1 - k;
                    items.emplace_back(reports[i], static_cast<sint64>(k));
                    sent.push_back(i);
                }
                int rc = 0;
                std::vector<ERcStored> results = Commit(store, items, &rc, &err);
                if (rc != 0 || results.size() != sent.size()) {
                    ADD_FAILURE() << rc << " " << err;
                    ++failures;
                    continue;
                }
                for (size_t k = 0; k < sent.size(); ++k) outcomes[w].emplace_back(sent[k], results[k]);
            }
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);

    std::map<std::string, int> newPerFid;
    std::map<size_t, int> addedPerReport;  // new or location: the report's URL was added by it
    for (const auto& w : outcomes)
        for (const auto& o : w) {
            if (o.second == RC_STORED_NEW) ++newPerFid[reports[o.first].res.FID.Hex()];
            if (o.second != RC_STORED_KNOWN) ++addedPerReport[o.first];
        }
    EXPECT_EQ(newPerFid.size(), static_cast<size_t>(kFiles));
    for (const auto& n : newPerFid) EXPECT_EQ(n.second, 1) << n.first;
    EXPECT_EQ(addedPerReport.size(), reports.size());
    for (const auto& n : addedPerReport) EXPECT_EQ(n.second, 1) << n.first;

    CRcPgStore store(Url(), kTimeoutMs);
    std::string err;
    ASSERT_EQ(store.Open(RC_STORE_READ, err), 0) << err;
    rc_store_counts_t counts;
    ASSERT_EQ(store.GetCounts(counts, err), 0) << err;
    EXPECT_EQ(counts.Resources, static_cast<uint64>(kFiles));
    EXPECT_EQ(counts.Locations, reports.size());
    EXPECT_EQ(counts.Reports, reports.size() * kWriters);
}

TEST_F(RcPg, ARemovalOnOneCenterTellsTheOtherWhatToForgetAndTheReportIsNewAgain) {
    CRcPgStore one(Url(), kTimeoutMs), other(Url(), kTimeoutMs);
    std::string err;
    ASSERT_EQ(one.Open(RC_STORE_WRITE, err), 0) << err;
    ASSERT_EQ(other.Open(RC_STORE_WRITE, err), 0) << err;
    Sent a = Report(1), a2 = Report(1, "http://mirror.example/a");
    // A URL too long for one notice among them: split over several.
    std::vector<std::pair<Sent, sint64> > items = {{a, 1}, {a2, 2}};
    for (int i = 0; i < 5; ++i) items.emplace_back(Report(1, "http://m.example/" + std::string(1500, 'a' + i)), 3 + i);
    Commit(one, items);

    bool found = false;
    rc_resource_t removed;
    ASSERT_EQ(one.Remove(a.res.FID, found, &removed, err), 0) << err;
    ASSERT_TRUE(found);
    EXPECT_EQ(removed.Locations.size(), items.size());
    EXPECT_EQ(removed.Tpt, a.res.Tpt);

    std::set<std::string> urls;
    bool all = false;
    zqtest::Deadline deadline(5000);
    while (urls.size() < items.size() && !deadline.Passed()) {
        pollfd p = {other.EventFd(), POLLIN, 0};
        poll(&p, 1, deadline.MsLeft());
        std::vector<rc_store_forget_t> forgets;
        other.TakeForgets(forgets, all);
        ASSERT_FALSE(all);
        for (const rc_store_forget_t& f : forgets) {
            EXPECT_EQ(f.FID, a.res.FID);
            urls.insert(f.Urls.begin(), f.Urls.end());
        }
    }
    std::set<std::string> want;
    for (const auto& it : items) want.insert(it.first.where.Url);
    EXPECT_EQ(urls, want);
    // A removal that found nothing tells nobody anything.
    ASSERT_EQ(one.Remove(a.res.FID, found, nullptr, err), 0);
    EXPECT_FALSE(found);

    EXPECT_EQ(Commit(other, {{a, 20}}), std::vector<ERcStored>{RC_STORED_NEW});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<rc_store_forget_t> forgets;
    other.TakeForgets(forgets, all);
    EXPECT_TRUE(forgets.empty());
}

TEST_F(RcPg, AnOutageFailsCallsWithinTheBoundAndTheStoreReconnectsAndForgetsEverything) {
    CRcPgStore store(Url(), kTimeoutMs);
    std::string err;
    ASSERT_EQ(store.Open(RC_STORE_WRITE, err), 0) << err;
    Sent a = Report(1), b = Report(2);
    Commit(store, {{a, 1}});

    ASSERT_TRUE(m_server.Stop(true)) << m_server.Error();
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = 0;
        EXPECT_TRUE(Commit(store, {{b, 2}}, &rc).empty());
        EXPECT_TRUE(rc == ECONNRESET || rc == ECONNREFUSED) << rc;
        EXPECT_LE(MsSince(t0), static_cast<long>(kTimeoutMs) + 500);
    }
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    zqtest::Deadline deadline(10000);
    int rc = -1;
    std::vector<ERcStored> results;
    while (rc != 0 && !deadline.Passed()) {
        results = Commit(store, {{b, 3}}, &rc);
        if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(results, std::vector<ERcStored>{RC_STORED_NEW});
    std::vector<rc_store_forget_t> forgets;
    bool all = false;
    store.TakeForgets(forgets, all);
    EXPECT_TRUE(all);
    std::vector<rc_resource_t> found;
    ASSERT_EQ(store.FindFid(a.res.FID, found, err), 0) << err;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Tpt, a.res.Tpt);
}

TEST_F(RcPg, AStalledDatabaseFailsACallWithETIMEDOUTWithinTheBoundAndTheStoreGoesOn) {
    const uint32 kShortMs = 1000;
    CRcPgStore store(Url(), kShortMs);
    std::string err;
    ASSERT_EQ(store.Open(RC_STORE_WRITE, err), 0) << err;
    std::string pid;
    ASSERT_TRUE(m_server.Sql("SELECT pid FROM pg_stat_activity WHERE application_name = 'zq_rcenter'", &pid));
    ASSERT_GT(atoi(pid.c_str()), 0) << pid;
    // The backend serving the store stops answering, as a hung server would.
    ASSERT_EQ(kill(atoi(pid.c_str()), SIGSTOP), 0);
    auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    EXPECT_TRUE(Commit(store, {{Report(1), 1}}, &rc).empty());
    EXPECT_EQ(rc, ETIMEDOUT);
    long ms = MsSince(t0);
    kill(atoi(pid.c_str()), SIGCONT);
    EXPECT_GE(ms, static_cast<long>(kShortMs) - 50);
    EXPECT_LE(ms, static_cast<long>(kShortMs) + 500);
    // A new connection, with nothing of the stalled batch in it.
    zqtest::Deadline deadline(10000);
    std::vector<ERcStored> results;
    do {
        results = Commit(store, {{Report(2), 2}}, &rc);
        if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (rc != 0 && !deadline.Passed());
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(results, std::vector<ERcStored>{RC_STORED_NEW});
}

}  // namespace
