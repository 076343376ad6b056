(function(){var e=document.querySelector(__SEL__);if(!e)return false;e.scrollIntoView({block:'center',inline:'center'});return true;})()
