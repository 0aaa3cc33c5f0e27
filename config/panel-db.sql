-- The panel database boxwarden reads, for a trial without a panel: the
-- database kvo with the tables and columns boxwarden reads (a panel's own
-- tables have more), and the user admin, who only reads. @ADMIN_PASSWORD@
-- stands for the password, which is also the first line of
-- /etc/kvo/.kvo.shadow (root's, mode 0600). As MariaDB's root:
--   pw=$(openssl rand -hex 16)
--   (umask 077; echo "$pw" > /etc/kvo/.kvo.shadow)
--   sed "s/@ADMIN_PASSWORD@/$pw/" /usr/share/boxwarden/panel-db.sql | mariadb
CREATE DATABASE IF NOT EXISTS kvo CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS 'admin'@'localhost' IDENTIFIED BY '@ADMIN_PASSWORD@';
GRANT SELECT ON kvo.* TO 'admin'@'localhost';
USE kvo;
CREATE TABLE IF NOT EXISTS Limits (
  id INT UNSIGNED NOT NULL,
  limit_name VARCHAR(32) NOT NULL,
  value VARCHAR(255) NULL,
  PRIMARY KEY (id, limit_name));
CREATE TABLE IF NOT EXISTS domains (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL UNIQUE,
  limits_id INT UNSIGNED NULL);
CREATE TABLE IF NOT EXISTS domainaliases (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL UNIQUE,
  dom_id INT UNSIGNED NOT NULL);
CREATE TABLE IF NOT EXISTS mail (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  mail_name VARCHAR(245) NOT NULL,
  dom_id INT UNSIGNED NOT NULL,
  mbox_quota BIGINT NOT NULL DEFAULT -1,
  UNIQUE (dom_id, mail_name));
CREATE TABLE IF NOT EXISTS mail_aliases (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  mn_id INT UNSIGNED NOT NULL,
  alias VARCHAR(245) NOT NULL,
  UNIQUE (mn_id, alias));
CREATE TABLE IF NOT EXISTS misc (
  param VARCHAR(255) NOT NULL PRIMARY KEY,
  val VARCHAR(255) NULL);
