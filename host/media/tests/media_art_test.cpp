/*
 * Tests the poster fetcher against a loopback HTTPS server that plays the film search, TMDB and
 * its image host. An item without a poster file is looked up in the film search first and goes on
 * to TMDB if no usable picture comes of it; the picture is stored under the item's id in the art
 * folder. That folder, and not the earlier value, decides each item's hasArt. The fetch tests set
 * up routes, run the fetcher to its end and then compare the requests received, the files kept and
 * the flags. A path without a route answers 404, and several tests use this to make a service
 * fail.
 */
#include "pellix/host/media/art.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "host_support.h"
#include "pellix/testing/https_server.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::media;
using pellix::testing::HttpsServer;
using pellix::host::testing::TempDir;
using pellix::host::testing::write_file;
using WebConnection = pellix::testing::Connection;
using WebRequest = pellix::testing::Request;

namespace {

LibraryItem art_item(std::string id, ItemKind kind, std::string title, std::optional<std::uint16_t> year = {}) {
  LibraryItem i;
  i.id = std::move(id);
  i.kind = kind;
  i.title = std::move(title);
  i.year = year;
  return i;
}

// The result carries no picture address, since whether it matches must not depend on one.
FreeMovieDbResult result(std::string title, std::optional<std::uint16_t> year, std::string type) {
  FreeMovieDbResult r;
  r.title = std::move(title);
  r.year = year;
  r.type = std::move(type);
  return r;
}

// Gives what follows the first question mark, or nothing if there is none. The parameters keep
// their order, which the tests compare as part of the text.
std::string query_of(const std::string& target) {
  auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// A loopback server standing in for the film-search service, TMDB and its image host.
struct Services {
  // The order of these members matters: the server is built from the folder's path, so the folder
  // comes first. They are destroyed in reverse, so the runtime ends before the server and the
  // folder goes last.
  TempDir dir;
  HttpsServer server{dir.path};
  Runtime rt{1, 4};

  // One server plays all three services and tells them apart by path: the film search at the root,
  // TMDB under /3 and the pictures under /t/p. The CA file lets the client accept the server's
  // certificate.
  ArtworkAddresses addresses() {
    return {server.url(""), server.url("/3"), server.url("/t/p"), server.ca_file()};
  }

  PosterRun run(bool posters = true, std::string key = "k3y") {
    PosterRun r;
    r.posters = posters;
    r.tmdb_key = std::move(key);
    r.data_folder = dir / "data";
    r.addresses = addresses();
    r.pool = &rt.blocking_pool();
    return r;
  }

  // The items are changed in place, and the call comes back after the fetch has ended, so a test
  // may read hasArt straight away.
  void fetch(std::vector<LibraryItem>& items, PosterRun r) {
    pellix::host::testing::run(rt, fetch_posters(std::move(r), items));
  }

  // The query is cut off for the comparison but kept in the result, so a test can find a search by
  // its path and then check its parameters.
  std::vector<std::string> targets(std::string_view path) {
    std::vector<std::string> found;
    for (const auto& r : server.requests())
      if (r.target.substr(0, r.target.find('?')) == path) found.push_back(r.target);
    return found;
  }

  // A film-search answer.
  void film_search(std::string json) {
    server.route("/justwatch", [json](const WebRequest&, WebConnection& c) { c.respond(200, json); });
  }
  // The kind is the last part of the TMDB search path, movie for films and tv for series.
  void tmdb(std::string_view kind, std::string json) {
    server.route(fmt::format("/3/search/{}", kind), [json](const WebRequest&, WebConnection& c) { c.respond(200, json); });
  }
  // The path is the one on the server, so a picture that TMDB names /abc.jpg has to be set up as
  // /t/p/w500/abc.jpg.
  void picture(std::string path, std::string bytes = "JPEGBYTES") {
    server.route(std::move(path), [bytes](const WebRequest&, WebConnection& c) { c.respond(200, bytes); });
  }

  // With the error code, a folder that was never made gives an empty set where the plain form
  // would throw.
  std::set<std::string> art_files() {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(dir / "data" / "art", error)) names.insert(e.path().filename().string());
    return names;
  }
};

}  // namespace

// Each byte that is not unreserved becomes a percent sign and two capital hex digits. The accented
// letter is two bytes in UTF-8, C3 and A9, and so gives two escapes. A space becomes %20, and a
// plus sign has to be escaped because servers commonly read it as a space.
TEST(EncodeQuery, KeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::string_view text, encoded;
  };
  const Case cases[] = {
      {"Salt & Pepper", "Salt%20%26%20Pepper"}, {"a/b", "a%2Fb"}, {"é", "%C3%A9"},
      {"A-z.0_~", "A-z.0_~"},                   {"1+1=2?", "1%2B1%3D2%3F"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query(c.text), c.encoded) << c.text;
}

// Years may lie one apart: for a film of 1999, results of 1998, 1999 and 2000 match and 2001 does
// not. A year missing on either side rules nothing out, so the undated film matches a result of
// 1950.
TEST(MatchSearchResult, TypeTitleAndYearWithinOne) {
  LibraryItem film = art_item("f1", ItemKind::Film, "Long Road", 1999);
  LibraryItem series = art_item("s1", ItemKind::Series, "Salt & Pepper", 2010);
  LibraryItem undated = art_item("f2", ItemKind::Film, "Long Road");
  struct Case {
    FreeMovieDbResult result;
    const LibraryItem* item;
    bool matches;
  };
  // The type is compared without regard to case but as a whole word, so movie passes and MOVIES
  // does not; a series asks for a show. Titles are compared in a simplified form in which case
  // does not count and an ampersand equals "and", yet one more letter is a different title.
  const Case cases[] = {
      {result("Long Road", 1999, "MOVIE"), &film, true},
      {result("Long Road", 1999, "movie"), &film, true},
      {result("Long Road", 1999, "MOVIES"), &film, false},
      {result("Long Road", 1999, "TV"), &film, false},
      {result("Long Road", 1999, "SHOW"), &film, false},
      {result("Long Road", 2000, "MOVIE"), &film, true},
      {result("Long Road", 1998, "MOVIE"), &film, true},
      {result("Long Road", 2001, "MOVIE"), &film, false},
      {result("Long Road", {}, "MOVIE"), &film, true},
      {result("Long Road", 1950, "MOVIE"), &undated, true},
      {result("Long Roads", 1999, "MOVIE"), &film, false},
      {result("SALT AND PEPPER", 2010, "Show"), &series, true},
      {result("Salt & Pepper", 2010, "MOVIE"), &series, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_search_result(c.result, *c.item), c.matches)
        << c.result.title << " " << c.result.type << " " << c.result.year.value_or(0);
}

TEST(StatusText, NumberAndReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  // A status with no known phrase is given as the bare number, without a trailing space.
  EXPECT_EQ(status_text(599), "599");
}

// The ending is compared exactly, so .JPG is not counted. Names alone decide, which is why the
// folder called folder.jpg is counted too. A missing art folder gives an empty set and no error.
TEST(PostersOnDisk, CountsNamesEndingInLowerCaseJpg) {
  TempDir dir;
  write_file(dir / "art" / "f0123456789abcdef.jpg", "x");
  write_file(dir / "art" / "s0123456789abcdef.JPG", "x");
  write_file(dir / "art" / "x.part", "x");
  fs::create_directories(dir / "art" / "folder.jpg");
  EXPECT_EQ(posters_on_disk(dir.path), (std::unordered_set<std::string>{"f0123456789abcdef", "folder"}));
  EXPECT_TRUE(posters_on_disk(dir / "missing").empty());
}

TEST(FetchPosters, WithPostersOffNothingIsAskedButHasArtFollowsTheFolder) {
  Services s;
  write_file(s.dir / "data" / "art" / "f1.jpg", "x");
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "One"), art_item("f2", ItemKind::Film, "Two")};
  // This item claims art that has no file behind it, and the run must take the claim back. The
  // other has a file and must end with the flag set, although posters are switched off.
  items[1].hasArt = true;
  s.fetch(items, s.run(false));
  EXPECT_TRUE(s.server.requests().empty());
  EXPECT_TRUE(items[0].hasArt);
  EXPECT_FALSE(items[1].hasArt);
}

TEST(FetchPosters, WithEveryPosterPresentNothingIsAskedOrMade) {
  Services s;
  // An empty library is the simplest case with nothing missing, so the run has to end before it
  // makes the art folder.
  std::vector<LibraryItem> none;
  s.fetch(none, s.run());
  EXPECT_FALSE(fs::exists(s.dir / "data" / "art")) << "no folder is made when nothing is missing";
  write_file(s.dir / "data" / "art" / "f1.jpg", "x");
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "One")};
  s.fetch(items, s.run());
  EXPECT_TRUE(s.server.requests().empty());
  EXPECT_TRUE(items[0].hasArt);
}

TEST(FetchPosters, TheFilmSearchIsAskedFirstAndItsPictureKept) {
  Services s;
  // Doubled braces are literal ones to fmt; {0} stands for /wrong.jpg and {1} for
  // /posters/road.jpg. The first entry fails on its title. The second matches, as 2000 is one year
  // from 1999, and the first of its two addresses is the one to fetch.
  s.film_search(fmt::format(R"({{"description":[{{"title":"Other","year":1999,"type":"MOVIE","photo_url":["{0}"]}},
      {{"title":"Long Road","year":2000,"type":"movie","photo_url":["{1}","{0}"]}}]}})",
                            s.server.url("/wrong.jpg"), s.server.url("/posters/road.jpg")));
  s.picture("/posters/road.jpg", "ROAD");
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Long Road", 1999)};
  s.fetch(items, s.run());

  EXPECT_EQ(pellix::host::testing::read_file(art_path(s.dir / "data", "f1")), "ROAD");
  EXPECT_TRUE(items[0].hasArt);
  EXPECT_EQ(s.targets("/justwatch"), (std::vector<std::string>{"/justwatch?q=Long%20Road"}));
  EXPECT_EQ(s.server.count("/3/search/movie"), 0u) << "TMDB is not asked";
  EXPECT_EQ(s.server.count("/wrong.jpg"), 0u);
  EXPECT_EQ(s.art_files(), (std::set<std::string>{"f1.jpg"})) << "no part file is left";
  const auto requests = s.server.requests();
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.headers.contains("user-agent")) << r.target;
  }
}

// In the film search the first match decides: the second entry matches too and has a picture, but
// it is not used. TMDB results are treated differently, as those without a poster are passed over
// until one has it, here /abc.jpg.
TEST(FetchPosters, AFirstMatchWithoutPictureSendsTheItemToTmdb) {
  Services s;
  s.film_search(fmt::format(R"({{"description":[{{"title":"Long Road","type":"MOVIE","photo_url":[]}},
      {{"title":"Long Road","type":"MOVIE","photo_url":["{}"]}}]}})",
                            s.server.url("/later.jpg")));
  s.tmdb("movie", R"({"results":[{"poster_path":null},{},{"poster_path":"/abc.jpg"},{"poster_path":"/def.jpg"}]})");
  s.picture("/t/p/w500/abc.jpg", "ABC");
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Long Road")};
  s.fetch(items, s.run());

  EXPECT_EQ(s.server.count("/later.jpg"), 0u);
  EXPECT_EQ(s.targets("/3/search/movie"), (std::vector<std::string>{"/3/search/movie?api_key=k3y&query=Long%20Road"}))
      << "a film without a year is asked without a year part";
  EXPECT_EQ(pellix::host::testing::read_file(art_path(s.dir / "data", "f1")), "ABC");
}

// Series and films are searched under different paths, and the year goes by a different parameter
// name in each. The film search answers 503, which must count as no result and send both items on.
TEST(FetchPosters, TmdbQueriesCarryTheKeyTitleAndYear) {
  Services s;
  s.server.route("/justwatch", [](const WebRequest&, WebConnection& c) { c.respond(503, ""); });
  std::vector<LibraryItem> items = {art_item("s1", ItemKind::Series, "Salt & Pepper", 2010),
                                    art_item("f1", ItemKind::Film, "Heat", 1995)};
  // An empty key is still sent as an empty parameter and does not keep the search from being made.
  s.fetch(items, s.run(true, ""));
  EXPECT_EQ(query_of(s.targets("/3/search/tv").at(0)), "api_key=&query=Salt%20%26%20Pepper&first_air_date_year=2010");
  EXPECT_EQ(query_of(s.targets("/3/search/movie").at(0)), "api_key=&query=Heat&year=1995");
  EXPECT_FALSE(items[0].hasArt);
  EXPECT_FALSE(items[1].hasArt);
  EXPECT_TRUE(s.art_files().empty());
}

TEST(FetchPosters, FailedDownloadsLeaveNoPosterAndAreTriedAgain) {
  Services s;
  // Neither the film search nor the picture has a route. The item therefore reaches TMDB, gets an
  // address there and fails at the download.
  s.tmdb("movie", R"({"results":[{"poster_path":"/gone.jpg"}]})");
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Heat")};
  s.fetch(items, s.run());
  EXPECT_EQ(s.server.count("/t/p/w500/gone.jpg"), 1u);
  EXPECT_FALSE(items[0].hasArt);
  s.fetch(items, s.run());
  EXPECT_EQ(s.server.count("/t/p/w500/gone.jpg"), 2u) << "nothing remembers the failure";
  EXPECT_TRUE(s.art_files().empty());
}

// Three kinds of address are offered: a local file, plain http, and an https address that
// redirects to plain http. None may end as a poster. The local file really exists, so a client
// that read file addresses would have something to store.
TEST(FetchPosters, OnlyHttpsAddressesAreFollowed) {
  Services s;
  TempDir outside;
  write_file(outside / "host.json", "the private key");
  s.film_search(fmt::format(R"({{"description":[
      {{"title":"Local","type":"MOVIE","photo_url":["file://{}"]}},
      {{"title":"Plain","type":"MOVIE","photo_url":["http://127.0.0.1:{}/plain.jpg"]}},
      {{"title":"Moved","type":"MOVIE","photo_url":["{}"]}}]}})",
                            (outside / "host.json").string(), s.server.port(), s.server.url("/moved.jpg")));
  // The first step is https and so is asked for once, as the count below shows. It is the target
  // of the redirect that must be refused, which means the rule has to hold for each step and not
  // just for the address given.
  s.server.route("/moved.jpg", [&](const WebRequest&, WebConnection& c) {
    c.respond(302, "", fmt::format("Location: http://127.0.0.1:{}/plain.jpg\r\n", s.server.port()));
  });
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Local"), art_item("f2", ItemKind::Film, "Plain"),
                                    art_item("f3", ItemKind::Film, "Moved")};
  s.fetch(items, s.run());
  EXPECT_TRUE(s.art_files().empty());
  for (const auto& i : items) EXPECT_FALSE(i.hasArt) << i.title;
  EXPECT_EQ(s.server.count("/moved.jpg"), 1u);
  EXPECT_EQ(s.server.count("/plain.jpg"), 0u) << "not even over TLS on the same port";
}

TEST(FetchPosters, APosterBodyOver20MiBIsRefused) {
  Services s;
  s.tmdb("movie", R"({"results":[{"poster_path":"/big.jpg"},{"poster_path":"/small.jpg"}]})");
  // One byte over the limit is the smallest body that must be refused, and nothing of it may stay
  // in the art folder.
  s.picture("/t/p/w500/big.jpg", std::string(poster_body_limit + 1, 'x'));
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Big")};
  s.fetch(items, s.run());
  EXPECT_FALSE(items[0].hasArt);
  EXPECT_TRUE(s.art_files().empty());
}

TEST(FetchPosters, SearchAnswersOver4MiBAreRefused) {
  // A search answer that holds a picture, padded past the limit with white space.
  auto padded = [](std::string json) { return json + std::string(search_body_limit + 1 - json.size(), ' '); };
  {
    // The film search is the oversized one here. White space after the JSON is valid, so the size
    // alone can be the cause of the refusal, and the picture address inside must go unused.
    Services s;
    s.film_search(padded(fmt::format(R"({{"description":[{{"title":"Big","type":"MOVIE","photo_url":["{}"]}}]}})",
                                     s.server.url("/p.jpg"))));
    s.tmdb("movie", R"({"results":[]})");
    s.picture("/p.jpg");
    std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Big")};
    s.fetch(items, s.run());
    EXPECT_FALSE(items[0].hasArt);
    EXPECT_EQ(s.server.count("/p.jpg"), 0u);
    EXPECT_EQ(s.server.count("/3/search/movie"), 1u) << "the refused answer sends the item on to TMDB";
  }
  {
    // Now TMDB is the oversized one. The film search gives a proper answer without results so that
    // the run gets as far as TMDB, and with no service left to ask the item stays without a
    // poster.
    Services s;
    s.film_search(R"({"description":[]})");
    s.tmdb("movie", padded(R"({"results":[{"poster_path":"/q.jpg"}]})"));
    s.picture("/t/p/w500/q.jpg");
    std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Big")};
    s.fetch(items, s.run());
    EXPECT_FALSE(items[0].hasArt);
    EXPECT_EQ(s.server.count("/t/p/w500/q.jpg"), 0u);
  }
}

// Fetches that a slow service holds leave every thread of the blocking pool to file jobs.
TEST(FetchPosters, HeldFetchesLeaveTheBlockingPoolToFileJobs) {
  // The fetches are held inside the film-search handler while the shared blocking pool receives
  // one job for each of its threads. The jobs can all be running together just when no fetch
  // occupies a thread of that pool; one occupied thread would leave a job queued and all_ran
  // false.
  Services s;
  std::mutex mutex;
  std::condition_variable changed;
  // The counters and the released flag are guarded by the mutex, and each change to them is
  // followed by a notification, so one condition variable serves all the waits.
  std::size_t searching = 0, jobs_running = 0, jobs_done = 0;
  bool released = false;
  s.server.route("/justwatch", [&](const WebRequest&, WebConnection& c) {
    {
      std::unique_lock lock(mutex);
      ++searching;
      changed.notify_all();
      // Waiting gives up the mutex, so the other searches can enter and be counted. The limit lets
      // the handler answer in the end even if it is never released.
      changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    }
    c.respond(200, R"({"description":[]})");
  });
  s.tmdb("movie", R"({"results":[]})");
  std::vector<LibraryItem> items;
  for (int i = 0; i < 4; ++i) items.push_back(art_item(fmt::format("f{}", i), ItemKind::Film, fmt::format("T{}", i)));
  PosterRun run = s.run();
  run.pool = nullptr;  // where the program's own runs go
  // The fetch blocks its caller until it is done, so it runs on a thread of its own while this one
  // fills the pool.
  std::thread fetching([&] { s.fetch(items, run); });
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  {
    std::unique_lock lock(mutex);
    bool held = changed.wait_for(lock, std::chrono::seconds(30), [&] { return searching == poster_fetches_at_once; });
    lock.unlock();
    if (!held) release();
    ASSERT_TRUE(held) << "the four fetches did not start";
  }

  // As many file jobs as the pool has threads, each waiting for all the others to run.
  asio::thread_pool& pool = Runtime::shared().blocking_pool();
  const std::size_t threads = Runtime::shared().blocking_threads();
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(pool, [&] {
      std::unique_lock lock(mutex);
      ++jobs_running;
      changed.notify_all();
      // The 30 seconds outlast the 20 that the test waits below. If a job gave up sooner, its
      // thread would take the next one, and the count, which never goes down, could reach the full
      // number without the jobs having run together.
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return jobs_running == threads || released; });
      ++jobs_done;
      changed.notify_all();
    });
  }
  bool all_ran = false;
  {
    std::unique_lock lock(mutex);
    all_ran = changed.wait_for(lock, std::chrono::seconds(20), [&] { return jobs_running == threads; });
  }
  // The fetches are waiting for this, so it has to come before the join.
  release();
  fetching.join();
  {
    std::unique_lock lock(mutex);
    // The jobs refer to locals of this test, so it may not return before the last of them has
    // finished.
    changed.wait(lock, [&] { return jobs_done == threads; });
  }
  EXPECT_TRUE(all_ran) << jobs_running << " of " << threads << " file jobs ran while the fetches were held";
}

// The limit itself is still allowed: with 1000, a body of 1000 bytes is kept and one of 1001 is
// refused, and the bytes already received are not handed out.
TEST(ArtworkClientTest, ABodyUpToTheLimitIsKeptAndALargerOneRefused) {
  Services s;
  s.picture("/small", std::string(1000, 'x'));
  s.picture("/large", std::string(1001, 'x'));
  auto client = ArtworkClient::build(s.addresses());
  ASSERT_TRUE(client);
  WebAnswer kept = client->get(s.server.url("/small"), 1000);
  EXPECT_EQ(kept.outcome, WebAnswer::Outcome::Answered);
  EXPECT_EQ(kept.body.size(), 1000u);
  WebAnswer refused = client->get(s.server.url("/large"), 1000);
  EXPECT_NE(refused.outcome, WebAnswer::Outcome::Answered);
  EXPECT_TRUE(refused.body.empty());
  WebAnswer missing = client->get(s.server.url("/nothing"));
  // The outcome tells whether an answer came, not whether it was a good one. A 404 is therefore
  // Answered, and the caller has to look at the status as well.
  EXPECT_EQ(missing.outcome, WebAnswer::Outcome::Answered);
  EXPECT_EQ(missing.status, 404);
}

TEST(FetchPosters, AtMostFourFetchesRunAtOnce) {
  Services s;
  s.tmdb("movie", R"({"results":[]})");
  // Each search waits until four have arrived, so every fetch that may run is running at once;
  // two of the five find a picture.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0, searching = 0, most = 0;
  s.server.route("/justwatch", [&](const WebRequest& r, WebConnection& c) {
    {
      std::unique_lock lock(mutex);
      ++arrived;
      // Keeps the highest number of searches seen inside the handler at one moment.
      most = std::max(most, ++searching);
      arrived_cv.notify_all();
      // The number of arrivals never goes down, so the fifth search finds the condition already
      // met and passes without waiting. The limit of 10 seconds keeps the test from hanging if
      // fewer than four fetches ever run together.
      arrived_cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 4; });
      // The search is taken off the count before the answer is sent, so a fetch that starts
      // because of that answer is not counted together with it.
      --searching;
    }
    // The title is the last parameter, so all that follows q= belongs to it, and names such as T1
    // need no decoding.
    std::string title = r.target.substr(r.target.find("q=") + 2);
    std::string photo = title == "T1" || title == "T4" ? s.server.url("/p.jpg") : "";
    c.respond(200, fmt::format(R"({{"description":[{{"title":"{}","type":"MOVIE","photo_url":["{}"]}}]}})", title,
                               photo));
  });
  s.picture("/p.jpg");
  std::vector<LibraryItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(art_item(fmt::format("f{}", i), ItemKind::Film, fmt::format("T{}", i)));
  s.fetch(items, s.run());
  EXPECT_EQ(most, 4);
  EXPECT_EQ(s.server.count("/justwatch"), 5u);
  // Fetches may finish in any order, so the flags are compared by position to show that each
  // result reached its own item.
  std::vector<bool> has;
  for (const auto& i : items) has.push_back(i.hasArt);
  EXPECT_EQ(has, (std::vector<bool>{false, true, false, false, true}));
  EXPECT_EQ(s.art_files(), (std::set<std::string>{"f1.jpg", "f4.jpg"}));
}

TEST(FetchPosters, NoAnswerFromEitherServiceEndsWithoutAPoster) {
  Services s;
  PosterRun run = s.run();
  // Nothing is expected to listen on port 1, so the connection itself fails. This is a different
  // path from a 404, where an answer does arrive.
  run.addresses.film_search = "https://127.0.0.1:1";
  run.addresses.tmdb_api = "https://127.0.0.1:1/3";
  std::vector<LibraryItem> items = {art_item("f1", ItemKind::Film, "Heat")};
  s.fetch(items, run);
  EXPECT_FALSE(items[0].hasArt);
  EXPECT_TRUE(fs::exists(s.dir / "data" / "art")) << "the cache folder is made before the fetches";
}
