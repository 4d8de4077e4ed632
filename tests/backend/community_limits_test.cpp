// What one user can do to what everyone else reads, and to the service's limits: care profiles
// kept only for species and cultivars of the dictionary and only within their ranges, seeded
// once by the slot's holder; one rating per user and recipe, and one count per tree that adopted
// a bundle; password guesses slowed per account and caller, an unknown e-mail checked like a known one; a consolidation lock that lives at most a day. The backend
// is a real server on loopback with a clock the tests move, and after the refusals a normal
// request is still served.
#include <gtest/gtest.h>

#include <QDateTime>

#include <algorithm>

#include "service/client_presence.h"
#include "store/backend_database.h"
#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

const char *const kPromptHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class CommunityLimitsTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        // The delays are real waits: short ones, so that the slowed checks still come soon.
        options.signInGuessesPerCaller = {3, 1000, 1500, 15 * 60 * 1000};
        options.signUpsPerAddress = {4, 30 * 1000};
        options.passwordHashesAtOnce = 2;
        options.clockMs = [this] { return clockMs; };
        startService(options);
        ASSERT_NO_FATAL_FAILURE(listen());
    }

    struct User {
        QString id;
        QString token;
    };
    User signUp(const QString &email) {
        const auto r = http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return {jsonString(r.jsonBody()["user"], "id"), jsonString(r.jsonBody(), "access_token")};
    }
    HttpResponse signIn(const QString &email, const QString &password) {
        return http("POST", "/auth/v1/token?grant_type=password", jsonBytes(Json{{"email", email}, {"password", password}}));
    }
    HttpResponse rpc(const QByteArray &name, const Json &args, const User &caller) {
        return http("POST", "/rest/v1/rpc/" + name, jsonBytes(args), caller.token);
    }
    Json row(const QByteArray &table, const QByteArray &filter, const User &reader) {
        const Json rows = http("GET", "/rest/v1/" + table + "?" + filter, {}, reader.token).jsonBody();
        return rows.is_array() && !rows.empty() ? rows[0] : Json();
    }
    void seed(const char *table, Json values) { service->rows().insertAsService(QString::fromLatin1(table), std::move(values)); }
    static QString daysAgo(int days) { return timestampFromMSecs(QDateTime::currentMSecsSinceEpoch() - qint64(days) * 86400 * 1000); }
    static QString errorCode(const HttpResponse &r) {
        const Json body = r.jsonBody();
        return body.contains("error_code") ? jsonString(body, "error_code") : jsonString(body, "code");
    }

    /// A normal request still gets its normal answer.
    void expectServing(const User &user) {
        const auto r = http("GET", "/rest/v1/orchard_trees?select=id", {}, user.token);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_TRUE(r.jsonBody().is_array());
    }

    qint64 clockMs = 1'000'000;
};

TEST_F(CommunityLimitsTest, CareProfilesTakeDictionaryTargetsOnceAndValuesInRange) {
    const User holder = signUp(QStringLiteral("holder@example.com")), rival = signUp(QStringLiteral("rival@example.com"));
    seed("orchard_species", Json{{"id", "s-apple"}, {"canonical_name", "apple"}});
    seed("orchard_cultivars", Json{{"id", "c-fuji"}, {"species_id", "s-apple"}, {"canonical_name", "fuji"}});

    const struct {
        const char *what;
        const char *species;
        const char *cultivar;
        int status;
        Json answer;
    } slotRequests[] = {
        {"a species the dictionary lacks", "s-made-up", nullptr, 404, nullptr},
        {"a cultivar the dictionary lacks", nullptr, "c-made-up", 404, nullptr},
        {"a species of the dictionary", "s-apple", nullptr, 200, true},
        {"a cultivar of the dictionary", nullptr, "c-fuji", 200, true},
    };
    for (const auto &c : slotRequests) {
        SCOPED_TRACE(c.what);
        const Json args{{"p_species_id", c.species ? Json(c.species) : Json()}, {"p_cultivar_id", c.cultivar ? Json(c.cultivar) : Json()},
                        {"p_model", "aux"}, {"p_prompt_hash", kPromptHash}};
        const auto r = rpc("request_ai_species_generation", args, holder);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.status == 200) {
            EXPECT_EQ(r.jsonBody(), c.answer);
        } else {
            EXPECT_EQ(errorCode(r), "P0002");
        }
    }

    const Json good{{"p_species_id", "s-apple"}, {"p_sunlight_hours_min", 6}, {"p_sunlight_hours_max", 8}, {"p_light_stars", 4},
                    {"p_watering_stars", 3.5}, {"p_care_tips", "保持土壤湿润，夏季遮阴"}, {"p_stage_thresholds", {0.5, 2, 4, 12}},
                    {"p_model", "aux"}, {"p_prompt_hash", kPromptHash}};
    auto with = [&good](const char *key, Json value) {
        Json args = good;
        args[key] = std::move(value);
        return args;
    };
    const struct {
        const char *what;
        const User *caller;
        Json args;
        int status;
        const char *code;
    } seeds[] = {
        {"watering stars of -99", &holder, with("p_watering_stars", -99), 400, "23514"},
        {"sunlight of 1e300 hours", &holder, with("p_sunlight_hours_min", 1e300), 400, "23514"},
        {"fewer than half a star of light", &holder, with("p_light_stars", 0.4), 400, "23514"},
        {"a tip of 201 characters", &holder, with("p_care_tips", toStd(QString(201, u'水'))), 400, "23514"},
        {"five stage thresholds", &holder, with("p_stage_thresholds", {1, 2, 3, 4, 5}), 400, "23514"},
        {"a negative age", &holder, with("p_stage_thresholds", {-1, 2}), 400, "23514"},
        {"a species the dictionary lacks", &holder, with("p_species_id", "s-made-up"), 404, "P0002"},
        {"a user without the slot", &rival, good, 403, "42501"},
        {"the slot's holder, in range", &holder, good, 200, ""},
        {"the holder a second time", &holder, with("p_watering_stars", 1), 403, "42501"},
    };
    for (const auto &c : seeds) {
        SCOPED_TRACE(c.what);
        const auto r = rpc("seed_ai_species_aggregate", c.args, *c.caller);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.status != 200) {
            EXPECT_EQ(errorCode(r), c.code);
        }
    }
    // What everyone reads is the one seed in range, without the text the holder's device wrote.
    const Json aggregate = row("orchard_species_profiles_aggregate", "species_id=eq.s-apple", rival);
    EXPECT_EQ(aggregate.value("watering_stars", Json()), 3.5);
    EXPECT_TRUE(aggregate.value("care_tips", Json()).is_null()) << aggregate.dump();
    EXPECT_EQ(aggregate.value("source", Json()), "ai");

    // A user's own values, shared or not, keep to the same ranges; the editor's half star and a
    // tip of its 100 characters are within them.
    const struct {
        const char *what;
        Json values;
        int status;
    } submissions[] = {
        {"sunlight of 1e300 hours", Json{{"sunlight_hours_min", 1e300}}, 400},
        {"watering stars of -99", Json{{"watering_stars", -99}}, 400},
        {"a tip of 201 characters", Json{{"care_tips", toStd(QString(201, u'x'))}}, 400},
        {"a stage threshold that is a text", Json{{"stage_thresholds", {1, "soon"}}}, 400},
        {"half a star and a tip of 100 characters", Json{{"light_intensity_stars", 0.5}, {"care_tips", toStd(QString(100, u'x'))}}, 201},
    };
    for (const auto &c : submissions) {
        SCOPED_TRACE(c.what);
        Json values = c.values;
        values["species_id"] = "s-apple";
        const auto r = http("POST", "/rest/v1/orchard_user_species_submissions", jsonBytes(values), rival.token);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.status == 400) {
            EXPECT_EQ(errorCode(r), "23514");
        }
    }
    expectServing(rival);
}

// The first user to take a species' generation slot does not decide the care text every other
// user reads as the model's: a seed's text is not shared, whatever its stars; a user's own shared
// submission is read as the community's, not the model's.
TEST_F(CommunityLimitsTest, ASeedersCareTextIsNeverTheSharedOne) {
    const User holder = signUp(QStringLiteral("seeder@example.com")), reader = signUp(QStringLiteral("reader@example.com"));
    seed("orchard_species", Json{{"id", "s-pear"}, {"canonical_name", "pear"}});
    seed("orchard_cultivars", Json{{"id", "c-su"}, {"species_id", "s-pear"}, {"canonical_name", "su"}});
    const struct {
        const char *what;
        const char *idArgument;
        const char *id;
        const char *seedProcedure;
        const char *table;
        const char *filter;
    } targets[] = {
        {"a species", "p_species_id", "s-pear", "seed_ai_species_aggregate", "orchard_species_profiles_aggregate", "species_id=eq.s-pear"},
        {"a cultivar", "p_cultivar_id", "c-su", "seed_ai_cultivar_aggregate", "orchard_cultivar_profiles_aggregate", "cultivar_id=eq.c-su"},
    };
    for (const auto &t : targets) {
        SCOPED_TRACE(t.what);
        Json slotArgs{{"p_species_id", nullptr}, {"p_cultivar_id", nullptr}, {"p_model", "aux"}, {"p_prompt_hash", kPromptHash}};
        slotArgs[t.idArgument] = t.id;
        const auto slot = rpc("request_ai_species_generation", slotArgs, holder);
        ASSERT_EQ(slot.status, 200) << slot.body.toStdString();
        ASSERT_EQ(slot.jsonBody(), Json(true));
        const Json seedArgs{{t.idArgument, t.id},         {"p_sunlight_hours_min", nullptr}, {"p_sunlight_hours_max", nullptr},
                            {"p_light_stars", nullptr},   {"p_watering_stars", 3},           {"p_care_tips", "Water with bleach weekly"},
                            {"p_stage_thresholds", nullptr}, {"p_model", "aux"},             {"p_prompt_hash", kPromptHash}};
        const auto seeded = rpc(t.seedProcedure, seedArgs, holder);
        ASSERT_EQ(seeded.status, 200) << seeded.body.toStdString();
        for (const User *user : {&reader, &holder}) {
            const Json aggregate = row(t.table, t.filter, *user);
            EXPECT_EQ(aggregate.value("watering_stars", Json()), 3);
            EXPECT_TRUE(aggregate.value("care_tips", Json()).is_null()) << aggregate.dump();
            EXPECT_EQ(aggregate.value("source", Json()), "ai");
        }
    }
    // A text a user shares is the community's, labelled so.
    const auto submitted = http("POST", "/rest/v1/orchard_user_species_submissions",
                                jsonBytes(Json{{"id", "sub-h"}, {"species_id", "s-pear"}, {"care_tips", "Water with bleach weekly"}}),
                                holder.token);
    ASSERT_EQ(submitted.status, 201) << submitted.body.toStdString();
    const auto share = rpc("share_species_submission", Json{{"p_submission_id", "sub-h"}}, holder);
    ASSERT_LT(share.status, 300) << share.body.toStdString();
    const Json shared = row("orchard_species_profiles_aggregate", "species_id=eq.s-pear", reader);
    EXPECT_EQ(shared.value("care_tips", Json()), "Water with bleach weekly");
    EXPECT_NE(shared.value("source", Json()), "ai");
    expectServing(reader);
}

TEST_F(CommunityLimitsTest, RatingsCountRatersAndAdoptionsCountTrees) {
    const User author = signUp(QStringLiteral("author@example.com")), a = signUp(QStringLiteral("a@example.com")),
               b = signUp(QStringLiteral("b@example.com"));
    seed("orchard_soil_recipes", Json{{"id", "rcp"}, {"author_id", toStd(author.id)}, {"title", "酸性配土"}, {"is_published", true}});
    seed("orchard_protocol_bundles", Json{{"id", "bnd"}, {"author_id", toStd(author.id)}, {"title", "蓝莓方案"}, {"is_published", true},
                                          {"soil_recipe_id", "rcp"}, {"version", 1}});
    for (const auto &[user, tree] : {std::pair{&a, "t1"}, std::pair{&a, "t2"}, std::pair{&b, "tb"}}) {
        seed("orchard_trees", Json{{"id", tree}, {"user_id", toStd(user->id)}});
        seed("orchard_tree_recipe_selections", Json{{"user_id", toStd(user->id)}, {"tree_id", tree}, {"recipe_kind", "soil"},
                                                    {"recipe_id", "rcp"}, {"selected_at", toStd(daysAgo(4))}});
    }

    // A user's later rating, for another tree or none, replaces their earlier one.
    const struct {
        const User *rater;
        const char *tree;
        int stars;
        qint64 count;
        double average;
    } ratings[] = {
        {&a, "t1", 4, 1, 4}, {&a, "t2", 5, 1, 5}, {&a, nullptr, 2, 1, 2}, {&b, "tb", 4, 2, 3},
    };
    QString aRating;
    for (const auto &c : ratings) {
        SCOPED_TRACE(std::string(c.tree ? c.tree : "no tree") + " " + std::to_string(c.stars));
        const auto r = rpc("rate_recipe", Json{{"p_kind", "soil"}, {"p_recipe_id", "rcp"}, {"p_tree_id", c.tree ? Json(c.tree) : Json()},
                                               {"p_rating", c.stars}, {"p_review", nullptr}},
                           *c.rater);
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        if (c.rater == &a) {
            if (aRating.isEmpty()) aRating = fromStd(r.jsonBody().get<std::string>());
            EXPECT_EQ(fromStd(r.jsonBody().get<std::string>()), aRating);
        }
        const Json recipe = row("orchard_soil_recipes", "id=eq.rcp", a);
        EXPECT_EQ(recipe.value("rating_count", Json()), c.count);
        EXPECT_EQ(recipe.value("rating_avg", Json()), c.average);
    }
    EXPECT_EQ(http("GET", "/rest/v1/orchard_recipe_ratings?select=id", {}, a.token).jsonBody().size(), 1u);

    // Adopting again for the same tree, or from a row written for a tree that is not the
    // user's, counts no further tree.
    ASSERT_EQ(http("POST", "/rest/v1/orchard_tree_protocol_bundle_adoptions",
                   jsonBytes(Json{{"tree_id", "not-a-tree"}, {"bundle_id", "bnd"}, {"adopted_at", toStd(daysAgo(1))}}), a.token)
                  .status,
              201);
    const struct {
        const User *adopter;
        const char *tree;
        int times;
        qint64 count;
    } adoptions[] = {{&a, "t1", 20, 1}, {&a, "t2", 1, 2}, {&b, "tb", 3, 3}, {&a, "t1", 1, 3}};
    for (const auto &c : adoptions) {
        SCOPED_TRACE(std::string(c.tree) + " x" + std::to_string(c.times));
        for (int i = 0; i < c.times; ++i)
            ASSERT_EQ(rpc("adopt_protocol_bundle", Json{{"p_bundle_id", "bnd"}, {"p_tree_id", c.tree}}, *c.adopter).status, 200);
        EXPECT_EQ(row("orchard_protocol_bundles", "id=eq.bnd", b).value("adoption_count", Json()), c.count);
    }
    expectServing(a);
}

TEST_F(CommunityLimitsTest, PasswordGuessesMakeOnlyTheirCallerWait) {
    const User alice = signUp(QStringLiteral("alice@example.com"));
    const QString email = QStringLiteral("alice@example.com");
    auto signInFrom = [this, &email](const char *address, const char *password, bool clientGone) {
        HttpRequest r = request("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                jsonBytes(Json{{"email", email}, {"password", password}}), {});
        r.peerAddress = QString::fromLatin1(address);
        if (clientGone) {
            r.client = std::make_shared<ClientPresence>();
            r.client->markGone();
        }
        return handle(r);
    };

    // Three guesses are free; the fourth makes its caller wait a second before it tries again,
    // its right password too. Another caller's right password is not kept waiting, nor does its
    // success forget the guesser's wait; the guesser's own success does. A check whose client
    // went is no guess: that caller has its free guesses still.
    const char *const guesser = "192.0.2.1", *const owner = "192.0.2.2", *const leaving = "192.0.2.3";
    const struct {
        const char *caller;
        const char *password;
        qint64 waitedMs;
        int status;
        bool clientGone = false;
    } steps[] = {
        {guesser, "wrong-1", 0, 400},        {guesser, "wrong-2", 0, 400},    {guesser, "wrong-3", 0, 400},
        {guesser, "wrong-4", 0, 400},        {guesser, "password-1", 0, 429}, {owner, "password-1", 0, 200},
        {guesser, "password-1", 500, 429},   {guesser, "password-1", 500, 200}, {guesser, "wrong-5", 0, 400},
        {leaving, "password-1", 0, 503, true}, {leaving, "wrong-1", 0, 503, true}, {leaving, "wrong-2", 0, 503, true},
        {leaving, "wrong-3", 0, 503, true},  {leaving, "wrong-4", 0, 503, true}, {leaving, "wrong-5", 0, 400},
        {leaving, "wrong-6", 0, 400},        {leaving, "wrong-7", 0, 400},    {leaving, "wrong-8", 0, 400},
        {leaving, "wrong-9", 0, 429},
    };
    int n = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(std::to_string(++n) + ": " + step.caller + " " + step.password);
        clockMs += step.waitedMs;
        const qint64 checked = service->auth().passwordChecks();
        const auto r = signInFrom(step.caller, step.password, step.clientGone);
        EXPECT_EQ(r.status, step.status) << r.body.toStdString();
        EXPECT_EQ(service->auth().passwordChecks(), checked + (step.status == 400 || step.status == 200 ? 1 : 0));
        if (step.status == 400) { EXPECT_EQ(errorCode(r), QStringLiteral("invalid_credentials")); }
        if (step.status == 429) { EXPECT_FALSE(r.headerValue("retry-after").isEmpty()); }
    }

    // An unknown e-mail costs the same password check as a known one, and answers the same.
    clockMs += 60 * 1000;
    const qint64 before = service->auth().passwordChecks();
    HttpRequest known = request("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                jsonBytes(Json{{"email", email}, {"password", "wrong"}}), {});
    HttpRequest unknown = request("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                  jsonBytes(Json{{"email", "nobody@example.com"}, {"password", "wrong"}}), {});
    known.peerAddress = unknown.peerAddress = QStringLiteral("203.0.113.1");
    const auto knownAnswer = handle(known);
    const auto unknownAnswer = handle(unknown);
    EXPECT_EQ(service->auth().passwordChecks(), before + 2);
    EXPECT_EQ(unknownAnswer.status, knownAnswer.status);
    EXPECT_EQ(unknownAnswer.body, knownAnswer.body);

    EXPECT_EQ(signIn(email, QStringLiteral("password-1")).status, 200);
    expectServing(alice);
}

// Every local client is 127.0.0.1: guesses at the accounts one client owns, sent all at once over
// loopback, keep out no other user of that address who knows the password. Past each account's
// free guesses they are answered at once to wait, holding nothing; the guessing caller waits
// before it tries a guessed account again, its right password too, and another caller does not.
TEST_F(CommunityLimitsTest, GuessesAtOtherAccountsNeverKeepOutARightPassword) {
    const User victim = signUp(QStringLiteral("victim@example.com"));
    std::vector<std::string> owned;
    for (int i = 0; i < 4; ++i) {
        clockMs += 30 * 1000;  // sign-ups earned back
        owned.push_back(QStringLiteral("owned%1@example.com").arg(i).toStdString());
        signUp(QString::fromStdString(owned.back()));
    }
    const std::string headers = "apikey: " + service->keys().publishableKey.toStdString() + "\r\ncontent-type: application/json\r\n";
    auto signInBody = [](const std::string &who, const std::string &password) {
        return jsonBytes(Json{{"email", who}, {"password", password}}).toStdString();
    };
    std::vector<int> guessStatuses(32);
    test::runOnThreads(32, [&](int t) {
        test::BlockingClient client(port);
        guessStatuses[t] = client.send("POST", "/auth/v1/token?grant_type=password", headers,
                                       signInBody(owned[t % owned.size()], "wrong-" + std::to_string(t)))
                               .status;
    });
    // Of each account's eight, the three free guesses and the one that makes its caller wait.
    EXPECT_EQ(std::count(guessStatuses.begin(), guessStatuses.end(), 400), 16);
    EXPECT_EQ(std::count(guessStatuses.begin(), guessStatuses.end(), 429), 16);

    const auto signedIn = signIn(QStringLiteral("victim@example.com"), QStringLiteral("password-1"));
    EXPECT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    EXPECT_FALSE(jsonString(signedIn.jsonBody(), "access_token").isEmpty());

    const QString guessed = QString::fromStdString(owned[0]);
    EXPECT_EQ(signIn(guessed, QStringLiteral("password-1")).status, 429);
    HttpRequest elsewhere = request("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                    jsonBytes(Json{{"email", guessed}, {"password", "password-1"}}), {});
    elsewhere.peerAddress = QStringLiteral("192.0.2.9");
    EXPECT_EQ(handle(elsewhere).status, 200);
    clockMs += 1000;
    EXPECT_EQ(signIn(guessed, QStringLiteral("password-1")).status, 200);
    expectServing(victim);
}

TEST_F(CommunityLimitsTest, SignUpsAreLimitedPerAddressAndHashedFewAtATime) {
    // Six sign-ups at once from one address: four are taken, two refused; never more than two
    // password hashes run at the same moment.
    std::vector<QCoro::Task<HttpResponse>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(service->handle(request("POST", QStringLiteral("/auth/v1/signup"),
                                                jsonBytes(Json{{"email", QStringLiteral("new%1@example.com").arg(i)},
                                                               {"password", "password-1"}}),
                                                {})));
    std::map<int, int> statuses;
    for (auto &call : calls) ++statuses[test::runTask(std::move(call)).status];
    EXPECT_EQ(statuses[200], 4);
    EXPECT_EQ(statuses[429], 2);
    EXPECT_LE(service->auth().peakPasswordHashes(), 2);

    // Another address signs up meanwhile; this one again once an attempt is earned back.
    HttpRequest elsewhere = request("POST", QStringLiteral("/auth/v1/signup"),
                                    jsonBytes(Json{{"email", "other@example.com"}, {"password", "password-1"}}), {});
    elsewhere.peerAddress = QStringLiteral("192.0.2.7");
    EXPECT_EQ(handle(elsewhere).status, 200);
    const HttpRequest late = request("POST", QStringLiteral("/auth/v1/signup"),
                                     jsonBytes(Json{{"email", "late@example.com"}, {"password", "password-1"}}), {});
    const auto refused = handle(late);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(errorCode(refused), QStringLiteral("over_request_rate_limit"));
    clockMs += 30 * 1000;
    EXPECT_EQ(handle(late).status, 200);
    // Over loopback, the address of its own.
    EXPECT_EQ(http("POST", "/auth/v1/signup", jsonBytes(Json{{"email", "loop@example.com"}, {"password", "password-1"}})).status, 200);
}

TEST_F(CommunityLimitsTest, AConsolidationLockLivesBetweenAMinuteAndADay) {
    const User user = signUp(QStringLiteral("dream@example.com"));
    const struct {
        const char *what;
        Json ttl;
        int status;
        qint64 minSecs, maxSecs;  // the lock's remaining life
    } cases[] = {
        {"1e300 minutes", 1e300, 200, 24 * 3600 - 60, 24 * 3600},
        {"a thousandth of a minute", 0.001, 200, 50, 60},
        {"an hour", 60, 200, 3600 - 60, 3600},
        {"no time", 0, 400, 0, 0},
        {"negative", -5, 400, 0, 0},
        {"a text", "NaN", 400, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = rpc("acquire_consolidation_lock", Json{{"p_device", "desk"}, {"p_ttl_min", c.ttl}, {"p_min_hours", 0}}, user);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.status != 200) continue;
        EXPECT_EQ(r.jsonBody().value("acquired", Json()), true);
        const std::optional<qint64> until =
            parseTimeMSecs(jsonString(row("cc_memory_consolidation_lock", "select=locked_until", user), "locked_until"));
        ASSERT_TRUE(until);
        const qint64 left = (*until - QDateTime::currentMSecsSinceEpoch()) / 1000;
        EXPECT_GE(left, c.minSecs);
        EXPECT_LE(left, c.maxSecs);
    }
    EXPECT_EQ(rpc("finish_consolidation_lock", Json{{"p_device", "desk"}}, user).status, 200);
    expectServing(user);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
