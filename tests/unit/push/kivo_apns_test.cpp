/*
 * Exercises the registry of mobile devices that are notified about incoming calls. Registered
 * tokens are looked up by token or by extension; Send turns a ringing call into one job for each
 * device of the called extension, and each job raises the device's badge, builds the payload and
 * hands it to the Apple or Google service. The tests replace the services, the clock and the
 * message sink, so they can hold deliveries back, make them fail and let registrations age.
 * Because jobs run on other threads, a test waits for the deliveries before it compares them. The
 * last tests cover the periodic sweep and many threads using one registry together.
 */
#include "activecalls/push/kivo_apns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "push_fixture.hpp"

namespace quodex::push::testing {
namespace {

using clients::DeviceVendor;

// Tokens of different lengths are used on purpose: these have 64 characters and the Android ones
// 20.
const std::string kPhoneA(64, 'a');
const std::string kPhoneB(64, 'b');
const std::string kAndroid = "gcm-registration-201";
const std::string kPhoneOf203(64, 'c');
const std::string kAndroidOf202 = "gcm-registration-202";

// Written out by hand rather than with the registry's own builder.
std::string Payload(const std::string& call, const std::string& exten, const std::string& caller, int badge) {
    // In a raw string the \n stays a backslash and an n, which is the JSON escape for a line
    // break, as it must appear in the payload. The badge is a number without quotes.
    return R"({"Kivo":{"Call":")" + call + R"(","Exten":")" + exten +
           R"("},"aps":{"alert":"Incoming call from \n )" + caller + R"(","badge":)" + std::to_string(badge) +
           R"(,"sound":"tone1.mp3"}})";
}

Delivery ToApple(const std::string& token, const std::string& payload) {
    // Apple deliveries are compared with a fourth value of 3 s; those to Google leave that field
    // at its default.
    return {"apple", token, payload, 3s};
}
Delivery ToGoogle(const std::string& token, const std::string& payload) {
    return {"google", token, payload};
}

std::vector<std::string> Tokens(const std::vector<std::shared_ptr<KivoAPN>>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d->token);
    // Sorted, so that the tests do not depend on the order in which the registry lists devices.
    std::sort(out.begin(), out.end());
    return out;
}

int BadgeOf(const KivoAPNS& devices, const std::string& token) {
    auto found = devices.Find(token);
    EXPECT_TRUE(found.ok()) << token << ": " << found.err.text();
    // No badge is negative, so a missing device also fails the caller's comparison, and the
    // missing value is not touched.
    return found.ok() ? found.value->badge : -1;
}

class KivoAPNSTest : public PushTest {
  protected:
    // Extension 201 has two iPhones and an Android device. 203 and 202 have one device each; 202
    // is also the caller in the tests, and a caller's own device must stay silent.
    void RegisterAll() {
        devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
        devices_.New(kPhoneB, User("201"), DeviceVendor::kApple);
        devices_.New(kAndroid, User("201"), DeviceVendor::kGoogle);
        devices_.New(kPhoneOf203, User("203"), DeviceVendor::kApple);
        devices_.New(kAndroidOf202, User("202"), DeviceVendor::kGoogle);
    }
};

TEST_F(KivoAPNSTest, RingingNotifiesEveryDeviceOfTheCalledExtension) {
    RegisterAll();

    devices_.Send("201", "202", "1700000000.12");
    // Send posts its jobs before it returns, so the count can be read at once. The deliveries
    // happen later and have to be waited for.
    EXPECT_EQ(posted_.load(), 3);
    ASSERT_TRUE(services_.WaitDelivered(3));
    const std::string first = Payload("1700000000.12", "201", "202", 1);
    EXPECT_EQ(services_.Sorted(), (std::vector<Delivery>{ToApple(kPhoneA, first), ToApple(kPhoneB, first),
                                                         ToGoogle(kAndroid, first)}));
    const std::string colons(24, ':');
    // The mask has the same length for a 64-character and a 20-character token, so all three debug
    // lines are equal.
    const std::string masked = "********" + colons + first;  // tokens never reach a debug console
    EXPECT_EQ(sink_.debug(), (std::vector<std::string>{masked, masked, masked}));
    // The badge is counted per device: it rises to 1 for the three that were called and stays 0
    // for the others.
    for (const auto& t : {kPhoneA, kPhoneB, kAndroid}) EXPECT_EQ(BadgeOf(devices_, t), 1) << t;
    for (const auto& t : {kPhoneOf203, kAndroidOf202}) EXPECT_EQ(BadgeOf(devices_, t), 0) << t;

    // The next ringing call counts on.
    devices_.Send("201", "202", "1700000000.13");
    ASSERT_TRUE(services_.WaitDelivered(6));
    auto all = services_.InOrder();
    // The first three deliveries were complete before the second Send, so everything from the
    // fourth on belongs to the second call. The wait for six above ensures that there are enough
    // elements to skip.
    std::vector<Delivery> second(all.begin() + 3, all.end());
    std::sort(second.begin(), second.end());
    const std::string next = Payload("1700000000.13", "201", "202", 2);
    EXPECT_EQ(second, (std::vector<Delivery>{ToApple(kPhoneA, next), ToApple(kPhoneB, next),
                                             ToGoogle(kAndroid, next)}));

    // An extension without devices gets no job at all.
    devices_.Send("204", "202", "1700000000.14");
    // Still 3 + 3 jobs; the third call added none.
    EXPECT_EQ(posted_.load(), 6);
    EXPECT_TRUE(sink_.errors().empty());
}

// Send only hands the jobs over, iPhones first; a job keeps its device even when it is deleted
// before the job runs.
TEST_F(KivoAPNSTest, SendQueuesIPhonesFirstAndJobsOutliveDeletion) {
    std::vector<std::function<void()>> jobs;
    // This registry puts its jobs into the vector instead of a thread pool, so the test decides
    // when they run, on its own thread.
    KivoAPNS manual(Parts([&](std::function<void()> job) { jobs.push_back(std::move(job)); }, &sink_));
    // The Android device is registered first, so that an order with iPhones in front can only come
    // from Send.
    manual.New(kAndroid, User("201"), DeviceVendor::kGoogle);
    manual.New(kPhoneA, User("201"), DeviceVendor::kApple);
    manual.New(kPhoneB, User("201"), DeviceVendor::kApple);

    manual.Send("201", "202", "7.1");
    ASSERT_EQ(jobs.size(), 3u);
    // Nothing may reach a service until a job runs.
    EXPECT_TRUE(services_.InOrder().empty());

    // The job for this device is already queued. It has to keep the device alive by itself, as the
    // registry gives it up here.
    ASSERT_FALSE(manual.Delete(kPhoneA));
    for (auto& job : jobs) job();

    std::vector<std::string> order;
    for (const auto& d : services_.InOrder()) order.push_back(d.service);
    EXPECT_EQ(order, (std::vector<std::string>{"apple", "apple", "google"}));
    const std::string payload = Payload("7.1", "201", "202", 1);
    // The deleted phone is still notified, with badge 1 like the others, although it can no longer
    // be found.
    EXPECT_EQ(services_.Sorted(), (std::vector<Delivery>{ToApple(kPhoneA, payload), ToApple(kPhoneB, payload),
                                                         ToGoogle(kAndroid, payload)}));
    EXPECT_FALSE(manual.Find(kPhoneA).ok());
}

TEST_F(KivoAPNSTest, SendDoesNotWaitForTheServices) {
    devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
    services_.Hold();
    // Runs on a thread of its own, so a Send that waited for the held service would show up as a
    // timeout rather than block the test.
    auto send = std::async(std::launch::async, [&] { devices_.Send("201", "202", "1"); });
    const auto status = send.wait_for(10s);
    // Shows that a job really was inside the service while it was held; otherwise "nothing
    // delivered" could just mean that no job had started.
    const bool entered = services_.WaitEntered(1);
    const bool nothing_delivered = services_.InOrder().empty();
    // Released before anything is checked. The future from std::async waits for its thread when it
    // is destroyed, so leaving the test with the service still held could hang it.
    services_.Release();

    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(entered);
    EXPECT_TRUE(nothing_delivered);
    ASSERT_TRUE(services_.WaitDelivered(1));
}

TEST_F(KivoAPNSTest, RenewalResetsTheRegistration) {
    const auto t1 = clock_.now();
    devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
    auto found = devices_.Find(kPhoneA);
    ASSERT_TRUE(found.ok());
    // Keeps the shared record beyond the renewal below, to see whether the registry changes this
    // object or replaces it.
    auto device = found.value;
    EXPECT_EQ(device->vendor, 1);
    EXPECT_EQ(device->token, kPhoneA);
    EXPECT_EQ(device->Extension, "201");
    EXPECT_EQ(device->lastUpdate, t1);
    EXPECT_EQ(device->badge, 0);
    EXPECT_EQ(device->sound, "tone1.mp3");
    EXPECT_EQ(device->Userdata, User("201"));

    devices_.Send("201", "202", "1");
    ASSERT_TRUE(services_.WaitDelivered(1));
    EXPECT_EQ(device->badge, 1);

    // The same token registered again, now by another user's Android app.
    const auto t2 = t1 + 5h;
    clock_.Set(t2);
    devices_.New(kPhoneA, User("205"), DeviceVendor::kGoogle);
    // A renewal updates the existing record in place, so whoever already holds the device sees the
    // new owner, vendor and time.
    EXPECT_EQ(devices_.Find(kPhoneA).value, device);
    EXPECT_EQ(device->badge, 0);
    EXPECT_EQ(device->vendor, 2);
    EXPECT_EQ(device->Extension, "205");
    EXPECT_EQ(device->lastUpdate, t2);
    EXPECT_EQ(device->Userdata, User("205"));
    // The device must leave the list of its former extension, or calls to 201 would still ring on
    // it.
    EXPECT_TRUE(devices_.iPhones("201").empty());
    EXPECT_EQ(Tokens(devices_.Androids("205")), std::vector<std::string>{kPhoneA});

    devices_.Send("205", "202", "2");
    ASSERT_TRUE(services_.WaitDelivered(2));
    // The service follows the new vendor, and the badge starts at 1 again instead of going on to
    // 2.
    EXPECT_EQ(services_.InOrder().back(), ToGoogle(kPhoneA, Payload("2", "205", "202", 1)));

    // The app came back and withdrew its token; its next registration starts afresh.
    ASSERT_FALSE(devices_.Delete(kPhoneA));
    EXPECT_FALSE(devices_.Find(kPhoneA).ok());
    devices_.New(kPhoneA, User("205"), DeviceVendor::kGoogle);
    EXPECT_EQ(BadgeOf(devices_, kPhoneA), 0);
}

TEST_F(KivoAPNSTest, TokenErrors) {
    devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
    struct Case {
        const char* name;
        // Wrapped in a function so that each operation runs inside the loop, in the order of the
        // table and against the same registry.
        std::function<Error()> op;
        const char* want;  // "" for no error
    } cases[] = {
        {"Find of an empty token", [&] { return devices_.Find("").err; }, "(APNS.Find) empty token"},
        {"Delete of an empty token", [&] { return devices_.Delete(""); }, "(APNS.Find) empty token"},
        {"Find of an unknown token", [&] { return devices_.Find(kPhoneB).err; },
         "(APNS.Find) iphone device was not found"},
        {"Find of an unknown Android token", [&] { return devices_.Find(kAndroid).err; },
         "(APNS.Find) iphone device was not found"},
        {"Delete of an unknown token", [&] { return devices_.Delete(kPhoneB); }, ""},
    };
    for (const auto& c : cases) {
        Error err = c.op();
        // Checks the truth value of the error as well as its text. Deleting an unknown token is no
        // error, while an empty token is one, for Find and Delete alike.
        EXPECT_EQ(static_cast<bool>(err), *c.want != '\0') << c.name;
        EXPECT_EQ(err.text(), c.want) << c.name;
    }
    EXPECT_TRUE(devices_.Find(kPhoneA).ok()) << "the failed calls left the registered device alone";
}

TEST_F(KivoAPNSTest, VendorsAreListedApart) {
    RegisterAll();
    EXPECT_EQ(Tokens(devices_.iPhones("201")), (std::vector<std::string>{kPhoneA, kPhoneB}));
    EXPECT_EQ(Tokens(devices_.Androids("201")), std::vector<std::string>{kAndroid});
    EXPECT_EQ(Tokens(devices_.iPhones("203")), std::vector<std::string>{kPhoneOf203});
    EXPECT_TRUE(devices_.Androids("203").empty());
    EXPECT_EQ(Tokens(devices_.Androids("202")), std::vector<std::string>{kAndroidOf202});
    EXPECT_TRUE(devices_.iPhones("202").empty());
    // Extensions are compared as a whole: "20" begins both 201 and 202 but matches neither.
    EXPECT_TRUE(devices_.iPhones("20").empty());
}

TEST_F(KivoAPNSTest, FailedNotificationIsReportedAndKeepsTheBadge) {
    // The first error is for Apple and the second for Google.
    services_.Fail(Error::New("Invalid Token"), Error::New("Error parsing JSON response: <html>"));
    devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
    devices_.New(kAndroid, User("201"), DeviceVendor::kGoogle);
    // A registry without a sink must still send and return its errors; it only has nowhere to
    // report them.
    KivoAPNS quiet(Parts(Pooled(), nullptr));
    quiet.New(kPhoneB, User("201"), DeviceVendor::kApple);

    struct Case {
        const char* name;
        // A reference, so that each case works on the registry itself with the device registered
        // above.
        KivoAPNS& registry;
        std::string token;
        bool apple;
        const char* want;
        bool reported;
    } cases[] = {
        {"Apple", devices_, kPhoneA, true, "(apnsSend) Invalid Token", true},
        {"Google", devices_, kAndroid, false, "(apnsSend) Error parsing JSON response: <html>", true},
        {"nobody listening", quiet, kPhoneB, true, "(apnsSend) Invalid Token", false},
    };
    for (const auto& c : cases) {
        auto device = c.registry.Find(c.token).value;
        ASSERT_TRUE(device) << c.name;
        // The second round shows that a failure does not take the badge back: it goes to 1 and
        // then to 2.
        for (int round = 1; round <= 2; ++round) {
            const auto errors_before = sink_.errors().size();
            const auto debug_before = sink_.debug().size();
            // Called directly and not through Send, so the notification runs on this thread and
            // its error comes back as the return value.
            Error err = c.apple ? c.registry.SendApple(*device, "202", "5.5")
                                : c.registry.SendGoogle(*device, "202", "5.5");
            EXPECT_EQ(err.text(), c.want) << c.name;
            EXPECT_EQ(device->badge, round) << c.name;
            const auto errors = sink_.errors();
            // An assertion that ends the test, because errors.back() needs at least one element.
            ASSERT_EQ(errors.size(), errors_before + (c.reported ? 1 : 0)) << c.name;
            if (c.reported) {
                EXPECT_EQ(errors.back(), c.want) << c.name;
            }
            // The debug line is written for a failed notification too, one in each round, if there
            // is a sink.
            EXPECT_EQ(sink_.debug().size(), debug_before + (c.reported ? 1 : 0)) << c.name;
        }
        // The service records the attempts it rejects, so the payload of the second round, with
        // badge 2, can be seen here.
        EXPECT_EQ(services_.InOrder().back().payload, Payload("5.5", "201", "202", 2)) << c.name;
    }
}

TEST_F(KivoAPNSTest, SweepRemovesRegistrationsOlderThanTwoDays) {
    const auto now = clock_.now();
    struct Case {
        const char* name;
        // The time between the registration and the sweep. The limit itself is kept: 48 h stays,
        // and one second more is removed.
        std::chrono::system_clock::duration age;
        bool kept;
    } cases[] = {
        {"49 h", 49h, false}, {"48 h and a second", 48h + 1s, false}, {"exactly 48 h", 48h, true},
        {"47 h", 47h, true},  {"just registered", 0h, true},
    };
    for (const auto& c : cases) {
        // The registration takes its time from this clock, so setting it back makes a device of
        // the wanted age. The case name serves as the token.
        clock_.Set(now - c.age);
        devices_.New(c.name, User("201"), DeviceVendor::kApple);
    }
    // Registered three days ago, renewed an hour ago.
    clock_.Set(now - 72h);
    devices_.New("renewed", User("201"), DeviceVendor::kGoogle);
    // Only the last registration counts. Without the renewal the device would be 72 h old and be
    // swept.
    clock_.Set(now - 1h);
    devices_.New("renewed", User("201"), DeviceVendor::kGoogle);

    // Back to the present before the sweep, since ages are measured against this clock.
    clock_.Set(now);
    devices_.deleteOldiPhones();
    for (const auto& c : cases) EXPECT_EQ(devices_.Find(c.name).ok(), c.kept) << c.name;
    EXPECT_TRUE(devices_.Find("renewed").ok());
}

TEST_F(KivoAPNSTest, ExpiryTaskSweepsEachIntervalUntilStopped) {
    const auto now = clock_.now();
    clock_.Set(now - 49h);
    devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
    clock_.Set(now);
    devices_.New(kPhoneB, User("201"), DeviceVendor::kApple);

    // The interval passes in real time, while the age of a device is measured with the test's
    // clock. That is why the sweep can run within milliseconds and still find a device 49 h old.
    auto timer = devices_.deleteOldiPhonesTimer(20ms);
    // A limit for the wait, taken from the steady clock because the test's clock stands still
    // until it is set.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (devices_.Find(kPhoneA).ok() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(devices_.Find(kPhoneA).ok());
    EXPECT_TRUE(devices_.Find(kPhoneB).ok());

    // Stopped before the next expired device is registered, so no sweep may see it. The 100 ms
    // below would be enough for about five more.
    timer->Stop();
    clock_.Set(now - 49h);
    devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
    clock_.Set(now);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(devices_.Find(kPhoneA).ok()) << "swept after Stop";
}

// The first sweep waits a whole interval, and stopping does not.
TEST_F(KivoAPNSTest, HourlyExpiryTaskStopsAtOnce) {
    const auto now = clock_.now();
    clock_.Set(now - 49h);
    devices_.New(kPhoneA, User("201"), DeviceVendor::kApple);
    clock_.Set(now);

    // Without an argument the default interval applies. The device has already expired, so only
    // the wait before the first sweep keeps it registered.
    auto timer = devices_.deleteOldiPhonesTimer();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(devices_.Find(kPhoneA).ok());
    // Destroying the timer without calling Stop() must end the task as well. If it waited for the
    // interval to pass, the test would hang here.
    timer.reset();
}

TEST_F(KivoAPNSTest, ConcurrentRegistrationsAndNotifications) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    // Sweeps about every millisecond to compete with the other threads. It should remove nothing,
    // as all devices here are freshly registered.
    auto sweeper = devices_.deleteOldiPhonesTimer(1ms);
    // Thread 3 in round 7 uses the token "t3-7". No two threads share a token, and the digit after
    // the t tells the thread, which works for up to ten threads.
    auto token = [](int t, int k) { return "t" + std::to_string(t) + "-" + std::to_string(k); };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto vendor = t % 2 ? DeviceVendor::kApple : DeviceVendor::kGoogle;
            for (int k = 0; k < kRounds; ++k) {
                // All threads share these two extensions, so a Send also reaches devices that
                // other threads are registering, renewing or deleting at that moment.
                const std::string ext = k % 2 ? "201" : "202";
                devices_.New(token(t, k), User(ext), vendor);
                devices_.Send(ext, "300", std::to_string(t) + "." + std::to_string(k));
                devices_.New(token(t, k), User(ext), vendor);  // renewal racing the jobs
                (void)devices_.iPhones(ext);
                (void)devices_.Androids(ext);
                // Rounds 0, 3, 6 and so on withdraw their token again, which is 50 of the 150,
                // perhaps while its jobs are still waiting.
                if (k % 3 == 0) {
                    EXPECT_FALSE(devices_.Delete(token(t, k)));
                }
            }
        });
    }
    // The order matters: first no thread posts any more, then the sweeps end, then the pool
    // finishes the jobs left over. Only after that are the counts below final.
    for (auto& th : threads) th.join();
    sweeper->Stop();
    pool_.join();

    const auto deliveries = services_.InOrder();
    EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(posted_.load()));
    // Each Send finds at least the device its own thread has just registered, so there are no
    // fewer than 6 * 150 = 900 deliveries.
    EXPECT_GE(deliveries.size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(sink_.debug().size(), deliveries.size());
    EXPECT_TRUE(sink_.errors().empty());
    for (const auto& d : deliveries) {
        EXPECT_EQ(d.service == "apple", (d.token[1] - '0') % 2 == 1) << d;  // odd threads register iPhones
        // A renewal resets the badge to 0 while jobs are running. A payload with 0 would mean that
        // the reset came between raising the badge and reading it.
        EXPECT_EQ(d.payload.find(R"("badge":0)"), std::string::npos) << d;
    }

    std::size_t kept = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kRounds; ++k) {
            const bool registered = devices_.Find(token(t, k)).ok();
            // Exactly the tokens that were not deleted remain, 100 for each thread and 600 in all.
            EXPECT_EQ(registered, k % 3 != 0) << token(t, k);
            kept += registered;
        }
    }
    std::size_t listed = 0;
    for (const char* ext : {"201", "202"})
        listed += devices_.iPhones(ext).size() + devices_.Androids(ext).size();
    // Looking up by token and listing by extension must agree after all the races; a device left
    // in a list after its deletion, or listed twice, would break the sum.
    EXPECT_EQ(listed, kept);
}

}  // namespace
}  // namespace quodex::push::testing
